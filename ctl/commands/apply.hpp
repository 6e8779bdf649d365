#pragma once

// `devipctl apply PLAN`: the plan checked as a whole, one scan, then every
// change carried out as set-ip / dhcp / set-root-ip would, up to `jobs` devices
// at once, each through the interface where its device was heard, each
// verified in the device's announcements.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "ctl/commands/actions.hpp"
#include "ctl/core/plan.hpp"

namespace devip::ctl {

constexpr int EXIT_INTERRUPTED = 130;  // SIGINT or SIGTERM: orders in flight finished, no new one started
constexpr std::size_t APPLY_JOBS = 8;
constexpr std::size_t APPLY_MAX_JOBS = 256;

struct ApplyRequest {
    std::string plan_path;  // "-": standard input
    bool dry_run = false;
    std::size_t jobs = APPLY_JOBS;
    bool json = false;
    std::string log_path;
    std::uint32_t verify_ms = VERIFY_WINDOW_MS;
    std::uint32_t window_ms = LIST_WINDOW_MS;  // the scan; it ends early once every row's device is heard
    std::vector<std::string> interfaces;
    bool progress = false;
};

// How a row ended.
enum class RowResult { applied, unchanged, failed, not_found, not_started };

struct RowOutcome {
    RowPlan plan;
    RowResult result = RowResult::not_started;
    Action failed_action = Action::set_ip;  // the order that failed
    int code = 0;                           // its result code; 0 when it was the verification that failed
    Verified verified = Verified::not_applicable;
    std::uint32_t verify_ms = 0;
    std::uint32_t elapsed_ms = 0;
    std::string interface;
};

struct ApplyTally {
    std::size_t applied = 0;
    std::size_t unchanged = 0;
    std::size_t failed = 0;
    std::size_t not_found = 0;
    std::size_t not_started = 0;
};

// A row's line before anything is sent (--dry-run): "uid: change A/M -> B/N ...".
std::string row_plan_text(const RowPlan& plan, const std::string& interface);

// A row's result line: "uid: applied A/M -> B/N, verified in 0.4 s".
std::string row_outcome_text(const RowOutcome& outcome);

// A row's JSON line; `dry_run` gives the plan instead of the result.
nlohmann::ordered_json row_json(const RowOutcome& outcome, bool dry_run);

// "applied 61, unchanged 2, failed 1, not found 0", and the rows not started when there are any.
std::string tally_text(const ApplyTally& tally);

// The exit status of a finished run: EXIT_INTERRUPTED, EXIT_FAILED, EXIT_NOT_FOUND or EXIT_OK.
int apply_status(const ApplyTally& tally, bool interrupted);

// Runs the plan. Returns an EXIT_ status (EXIT_USAGE with every error of an
// invalid plan listed on `err`, nothing sent).
int run_apply(const ApplyRequest& request, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace devip::ctl
