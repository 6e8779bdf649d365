#pragma once

// devipctl's two kinds of work: listing the devices, and one change to one
// device: a scan for it, then the change engine, as a plan of one row.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "ctl/core/board.hpp"
#include "ctl/core/conflicts.hpp"
#include "ctl/core/engine.hpp"
#include "ctl/core/input.hpp"
#include "ctl/core/listener.hpp"
#include "ctl/core/order_log.hpp"
#include "ctl/core/report.hpp"
#include "ctl/core/stop.hpp"
#include "ctl/core/vocabulary.hpp"

namespace devip::ctl {

// Writes one line, "devipctl: " and `text`, to `err`.
void message(std::ostream& err, const std::string& text);

// The named interfaces (all of them when `names` is empty) into `interfaces`;
// returns EXIT_OK, or an exit status after saying why there are none, with
// `suffix` at the end of that line.
int choose_interfaces(const std::vector<std::string>& names, std::vector<LocalInterface>& interfaces,
                      std::ostream& err, const std::string& suffix = "");

// Milliseconds from `start` until now.
std::uint32_t ms_since(std::chrono::steady_clock::time_point start);

struct ListRequest {
    std::vector<std::string> interfaces;  // empty: all of them
    std::uint32_t window_ms = LIST_WINDOW_MS;
    std::size_t until = 0;  // 0: the whole window
    bool json = false;
    bool header = false;    // a header line over the text list (on a terminal)
    bool progress = false;  // say on standard error what is being waited for
    bool csv = false;       // the plan format that apply reads
    std::size_t max_devices = MAX_DEVICES;
    StopCheck stop;  // empty: the process's stop signals
};

struct ChangeRequest {
    Action action = Action::set_ip;
    Target target;
    Ipv4Bytes address{};  // set-ip, set-root-ip, DHCP off
    Ipv4Bytes mask{};
    bool verify = true;
    std::uint32_t verify_ms = VERIFY_WINDOW_MS;
    std::uint32_t window_ms = LIST_WINDOW_MS;  // the scan for the target
    bool json = false;
    std::string log_path;  // empty: no log
    bool no_scan = false;  // send by UID through every interface without looking first
    std::vector<std::string> interfaces;
    bool progress = false;
    AddressRules rules;    // --allow-link-local, --force
    bool dry_run = false;  // find the target and check the address, then say what would be sent
    StopCheck stop;        // empty: the process's stop signals
};

// The words of a change as typed, before they are checked.
struct ChangeWords {
    std::vector<std::string> interfaces;
    std::uint32_t window_ms = LIST_WINDOW_MS;
    bool json = false;
    std::string target;
    std::string state;  // dhcp: on or off
    std::string address;
    std::string mask;
    std::uint32_t verify_ms = VERIFY_WINDOW_MS;
    bool no_verify = false;
    std::string log_path;
    bool no_scan = false;
    bool force = false;
    bool allow_link_local = false;
    bool dry_run = false;
};

// Checks a change's words into `request` (whose action is set). Returns
// EXIT_OK, or EXIT_USAGE after saying why on `err`; nothing is sent either way.
int check_change(const ChangeWords& words, ChangeRequest& request, std::ostream& err);

// Lists the devices heard in the window on `out`. Returns an EXIT_ status.
int run_list(const ListRequest& request, std::ostream& out, std::ostream& err);

// "port P on WHERE is held by NAME (pid N); devipctl doctor tells more".
std::string port_trouble(std::uint16_t port, const std::string& where);

// A listener's failure in words, naming the port's holder when the port is held.
std::string listening_trouble(const std::string& error);

// The core's diagnostics as devipctl's own lines on `err`, one at a time.
CommandDiagnostic diagnostic_to(std::ostream& err);

// Starts the process's listener on `interfaces`. Returns EXIT_OK, or
// EXIT_ENVIRONMENT after saying why (naming a port's holder), with `suffix`.
int start_listening(LiveListener& listener, const std::vector<LocalInterface>& interfaces, std::ostream& err,
                    const std::string& suffix);

// Whether the request's address may be given to the device `uid`, with
// check_new_address against this PC's `host` addresses and the `devices`
// heard (none yet: only the fixed rules and the host). dhcp on has no
// address. Returns 0, or 1 with `reason`.
int check_request_address(const ChangeRequest& request, std::uint64_t uid,
                          const std::vector<HostAddress>& host, const std::vector<HeardDevice>& devices,
                          std::string& reason);

// The change that a request asks of the device `uid`.
Change change_of(const ChangeRequest& request, std::uint64_t uid);

// Where a change's messages go: a line each, without "devipctl: ".
using Say = std::function<void(const std::string& text)>;

// Finds the request's target on `board` (waiting up to its window), refuses
// an address it must not get (check_request_address: EXIT_USAGE, nothing
// sent) and carries the change out through the engine with `exchange`. Returns the
// exit status, with the outcome in `change`; says on `say` why it ended
// early (not heard, several devices, a stop).
int carry_out_change(const ChangeRequest& request, const std::vector<LocalInterface>& interfaces,
                     DeviceBoard& board, const Exchanger& exchange, const EngineHooks& hooks,
                     ChangeOutcome& change, const Say& say);

// Hooks that append each order's "sending" and "done" lines to `log`, saying on
// `say` when one cannot be written.
EngineHooks order_log_hooks(OrderLog& log, const Say& say);

// Carries out one change as run_change does (its log, the interfaces, a
// listener, carry_out_change), with the outcome in `change` and messages on
// `err`, printing nothing else. Returns carry_out_change's exit status, or
// that of the log or the interfaces with nothing tried.
int run_change_outcome(const ChangeRequest& request, ChangeOutcome& change, std::ostream& err);

// Carries out one change and reports it on `out`. Returns an EXIT_ status.
int run_change(const ChangeRequest& request, std::ostream& out, std::ostream& err);

}  // namespace devip::ctl
