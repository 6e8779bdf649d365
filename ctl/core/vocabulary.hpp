#pragma once

// devipctl's words and numbers, defined here once: the exit statuses, the
// outcome words with their exit status and gravity, the conflict kinds with
// their explanations, the plan's columns, the defaults and the version. The
// C++ front ends read these tables; `devipctl version --json` prints them
// (vocabulary_json), and the Python module and the Ansible collection take
// theirs from that record, so no other language keeps a copy of its own.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace devip::ctl {

// Exit statuses; `devipctl --help` lists EXIT_STATUSES, the man page and docs/devipctl.md document them.
constexpr int EXIT_OK = 0;       // done, and verified where that can be
constexpr int EXIT_REFUSED = 1;  // the device answered a non-zero status
constexpr int EXIT_FAILED = EXIT_REFUSED;
constexpr int EXIT_USAGE = 2;          // bad usage or input; nothing sent
constexpr int EXIT_NOT_FOUND = 3;      // device not heard; for list: no device, or fewer than --until
constexpr int EXIT_ENVIRONMENT = 4;    // no interface, a port held, a log that cannot be written
constexpr int EXIT_UNVERIFIED = 5;     // confirmed, but the device never announced the new settings
constexpr int EXIT_NO_ANSWER = 6;      // not delivered, or the reply lost and the change not seen
constexpr int EXIT_INTERRUPTED = 130;  // a stop was asked for

// One exit status: its number, its name for scripts (the class a failure is
// sorted into: "refused", "bad_input"...) and what it means, as --help says it.
struct ExitStatusEntry {
    int status;
    const char* name;
    const char* meaning;
};

// Every exit status, in ascending order.
extern const ExitStatusEntry EXIT_STATUSES[8];

// How a change ended, in one word for scripts.
enum class Outcome {
    done,          // every order taken, and the address seen where it can be
    unchanged,     // the device already announces it: nothing sent
    refused,       // the device answered a non-zero status
    no_answer,     // not delivered, or the reply lost and the change not seen
    not_verified,  // confirmed, but the device never announced it
    not_found,     // the device was not heard
    not_started,   // not sent: a dry run's row to change, or its run halted by local trouble first
    local,         // this side could not send: no interface, a port held, no socket
    stopped,       // a stop (SIGINT, SIGTERM) came before it started
};
constexpr std::size_t OUTCOME_COUNT = 9;

// One outcome: its word, its exit status and its gravity, the rank by which
// apply's exit status is the gravest row's (1 the gravest; 0 for the outcomes
// that decide no status of their own: success, and a stop, which comes first),
// and what the operator does next after it (empty where nothing is to be done).
struct OutcomeEntry {
    Outcome outcome;
    const char* name;
    int exit_status;
    int gravity;
    const char* meaning;
    const char* advice;
};

// Every outcome, in the enum's order.
extern const OutcomeEntry OUTCOMES[OUTCOME_COUNT];

// The entry of `outcome`.
const OutcomeEntry& outcome_entry(Outcome outcome);

// What one failure knows beyond its outcome, for the line of what to do next.
struct AdviceFacts {
    std::string interface;        // no_answer: where the device was heard; empty: every interface
    std::string listened;         // not_found: the interfaces listened on, "eth1, eth2"
    std::uint32_t window_ms = 0;  // not_found: how long they were listened on
    std::string nearest_uid;      // not_found: a heard UID one or two characters from the one asked for
    std::string holders;          // local: who holds the port, "devip (pid 42)"; empty: not a held port
    std::uint16_t port = 0;       // local: the port held
    bool serve = false;           // local: serve's own port, which --port moves
};

// The one line of what to do next after `outcome`, in the words of its
// entry's advice with the facts filled in. Empty for the outcomes that need
// nothing done (done, unchanged).
std::string advice_text(Outcome outcome, const AdviceFacts& facts = {});

enum class Conflict {
    duplicate_ip,     // another device (another UID) announces the same address
    local_address,    // the device's address is one of this PC's own
    no_local_subnet,  // no interface of this PC shares the device's subnet
    duplicate_uid,    // the UID is announced on two interfaces, or from two source addresses
};
constexpr std::size_t CONFLICT_COUNT = 4;

// How loud a conflict is: a problem is a fault to mend (the page counts and
// marks it); a note is the usual state of a device about to be moved.
enum class Severity { problem, note };

struct ConflictEntry {
    Conflict conflict;
    const char* name;
    const char* explanation;
    Severity severity;
};

// "problem" or "note".
const char* severity_name(Severity severity);

// Every conflict kind, in the enum's order.
extern const ConflictEntry CONFLICTS[CONFLICT_COUNT];

// A plan's columns, in the order list --csv writes them; the first
// PLAN_REQUIRED_COLUMNS are required.
constexpr std::size_t PLAN_COLUMN_COUNT = 6;
inline constexpr const char* PLAN_COLUMNS[PLAN_COLUMN_COUNT] = {"uid",     "ip",        "mask",
                                                                "root_ip", "root_mask", "dhcp"};
constexpr std::size_t PLAN_REQUIRED_COLUMNS = 3;
// Columns that apply reads past and never uses: the facts that serve's CSV
// download adds to a device's row (docs/serve.md).
constexpr std::size_t PLAN_IGNORED_COLUMN_COUNT = 3;
inline constexpr const char* PLAN_IGNORED_COLUMNS[PLAN_IGNORED_COLUMN_COUNT] = {"interface", "last_heard",
                                                                                "conflicts"};

// The defaults every front end shares.
constexpr std::uint32_t LIST_WINDOW_MS = 2000;     // listening for the devices
constexpr std::uint32_t VERIFY_WINDOW_MS = 10000;  // waiting for a new address to be announced
constexpr std::uint32_t VANISH_MS = 5000;          // watch: unheard that long, a device has vanished
constexpr std::uint32_t MAX_WINDOW_MS = 600000;    // the longest window or verification a command takes
constexpr std::size_t APPLY_JOBS = 8;              // devices apply changes at once
constexpr std::size_t APPLY_MAX_JOBS = 256;
// A device unheard for more than STALE_PERIODS of its announcement period is
// stale; never sooner than STALE_MIN_MS, and after STALE_UNKNOWN_MS when it
// was heard once only (no period known yet).
constexpr std::uint32_t STALE_PERIODS = 2;
constexpr std::uint32_t STALE_MIN_MS = 1000;
constexpr std::uint32_t STALE_UNKNOWN_MS = VANISH_MS;

// "1.4.0", from CMake's project().
const char* devip_version();

// `devipctl version --json`: type version, the version, the JSON schema, and
// every table above (exit_statuses, outcomes, conflicts with their severity,
// plan_columns, plan_ignored_columns, defaults).
nlohmann::ordered_json vocabulary_json();

// The exit statuses as --help lists them, wrapped within `width` columns,
// with the order of gravity that apply follows.
std::string exit_statuses_text(std::size_t width);

}  // namespace devip::ctl
