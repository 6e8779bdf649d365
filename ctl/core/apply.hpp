#pragma once

// `devipctl apply PLAN`: the plan checked as a whole, one scan, then every
// row's change through the change engine, up to `jobs` exchanges at once,
// each through the interface where its device was heard, each address
// verified in the device's announcements.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ctl/core/engine.hpp"
#include "ctl/core/plan_changes.hpp"
#include "ctl/core/plan_report.hpp"
#include "ctl/core/scan.hpp"
#include "ctl/core/stop.hpp"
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
    StopCheck stop;   // empty: the process's stop signals
    StopCheck abort;  // ends the verifications under way at once, unseen; empty: never
    // Given each JSON record in place of its line (Python); empty: printed.
    std::function<void(const nlohmann::ordered_json& record)> record;
};

// Reads the plan from `path`, or from `in` for "-" when `in` is not the
// process's standard input (tests). Returns an EXIT_ status: EXIT_USAGE with
// `error` for a plan that cannot be read or is too large, EXIT_INTERRUPTED
// for a stop while waiting for it.
int read_plan_text(const std::string& path, std::istream& in, std::string& text, std::string& error);

// Runs the plan. Returns an EXIT_ status (EXIT_USAGE with every error of an
// invalid plan listed on `err`, nothing sent).
int run_apply(const ApplyRequest& request, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace devip::ctl
