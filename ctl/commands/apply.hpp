#pragma once

// `devipctl apply PLAN`: the plan checked as a whole, one scan, then every
// row's change through the change engine, up to `jobs` exchanges at once,
// each through the interface where its device was heard, each address
// verified in the device's announcements.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "ctl/commands/actions.hpp"
#include "ctl/core/plan.hpp"
#include "ctl/core/vocabulary.hpp"

namespace devip::ctl {

struct ApplyRequest {
    std::string plan_path;  // "-": standard input
    bool dry_run = false;
    bool force = false;  // send root IP and DHCP even where the address already matches, and give
                         // an address that a device outside the plan announces
    bool allow_link_local = false;
    std::size_t jobs = APPLY_JOBS;
    bool json = false;
    std::string log_path;
    std::uint32_t verify_ms = VERIFY_WINDOW_MS;
    std::uint32_t window_ms = LIST_WINDOW_MS;  // the scan; it ends early once every row's device is heard
    std::vector<std::string> interfaces;
    bool progress = false;
    StopCheck stop;  // empty: the process's stop signals
};

// Where an apply's time went: the first scan, the exchanges added up over
// every order, and the whole run.
struct ApplyTiming {
    std::uint32_t scan_ms = 0;
    std::uint64_t exchange_ms = 0;
    std::uint32_t elapsed_ms = 0;
};

enum class PlanCheck { ok, too_many_rows, invalid, refused };

// Checks a plan's text as a whole before anything is heard: parse_plan, the
// PLAN_MAX_ROWS cap, then each row's addresses against this PC's `host`
// ones. Returns ok with `rows`, or what failed with every error in `errors`.
PlanCheck check_plan(const std::string& text, const AddressRules& rules, const std::vector<HostAddress>& host,
                     std::vector<PlanRow>& rows, std::vector<PlanError>& errors);

// What a failed check found, as counted: "error(s)", "address(es) refused".
const char* plan_check_words(PlanCheck check);

// The plan's rows against the devices heard: each row's change with its
// verdict (not_started for a change; unchanged rows that send root IP or DHCP
// too, with `rules.force`). Returns 0 with `rows`, or 1 with every address
// that a device outside the plan holds in `errors`.
int plan_row_changes(const std::vector<PlanRow>& plan_rows, const Hearing& hearing,
                     const std::vector<LocalInterface>& interfaces, const AddressRules& rules,
                     std::vector<ChangeOutcome>& rows, std::vector<PlanError>& errors);

// A plan row's change as the engine takes it, with what the scan found.
ChangeOutcome row_change(const RowPlan& plan, const std::vector<LocalInterface>& interfaces);

// A row's facts for its line and its record; `dry_run` gives the plan instead of the result.
Description describe_row(const ChangeOutcome& row, bool dry_run);

// A row's line before anything is sent (--dry-run): "line 4 uid: change A/M -> B/N ... on eth1".
std::string row_plan_text(const ChangeOutcome& row);

// A row's result line: "line 4 uid: applied A/M -> B/N, verified in 0.4 s".
std::string row_outcome_text(const ChangeOutcome& row);

// A row's record (type plan_row); `dry_run` gives the plan instead of the result.
nlohmann::ordered_json row_json(const ChangeOutcome& row, bool dry_run);

// "applied 61, unchanged 2, failed 1, not found 0", the failures by class and
// the rows not started when there are any.
std::string tally_text(const OutcomeTally& tally);

// The last line of apply --json: the count of each state and of each outcome.
nlohmann::ordered_json summary_json(const OutcomeTally& tally, bool interrupted, const ApplyTiming& timing);

// The last line of apply --dry-run --json: the count of each plan.
nlohmann::ordered_json plan_summary_json(const OutcomeTally& tally);

// Runs the plan. Returns an EXIT_ status (EXIT_USAGE with every error of an
// invalid plan listed on `err`, nothing sent).
int run_apply(const ApplyRequest& request, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace devip::ctl
