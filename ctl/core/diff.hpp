#pragma once

// `devipctl diff PLAN`: the fleet as heard against a plan, each device named
// matched, differs, missing or unexpected. The comparison is a pure function
// of the plan's rows and the devices heard; run_diff listens and prints, and
// nothing is ever sent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ctl/core/conflicts.hpp"
#include "ctl/core/listener.hpp"
#include "ctl/core/plan.hpp"
#include "ctl/core/report.hpp"
#include "ctl/core/stop.hpp"
#include "ctl/core/vocabulary.hpp"

namespace devip::ctl {

enum class DiffState {
    matched,     // heard announcing its row's address and mask
    differs,     // heard announcing something else
    missing,     // in the plan, not heard
    unexpected,  // heard, not in the plan
};
constexpr std::size_t DIFF_STATE_COUNT = 4;

// The state's word, as printed and in JSON: "matched"...
const char* diff_state_name(DiffState state);

// One device of the comparison.
struct DeviceDiff {
    DiffState state = DiffState::missing;
    std::uint64_t uid = 0;
    std::size_t line = 0;         // the plan row's line; 0 for unexpected
    Ipv4Bytes planned_address{};  // the row's; meaningful unless unexpected
    Ipv4Bytes planned_mask{};
    HeardDevice device;               // as heard; meaningful unless missing
    std::vector<Conflict> conflicts;  // of the heard device among the others and this PC; empty when missing
};

// Compares the plan's `rows` with the devices heard: first every row in plan
// order, then the devices heard that no row names, in listing order (by
// interface name, then address). Each heard device carries its conflicts
// among all those heard and this PC's `host` addresses.
std::vector<DeviceDiff> diff_fleet(const std::vector<PlanRow>& rows, const Hearing& hearing,
                                   const std::vector<LocalInterface>& interfaces,
                                   const std::vector<HostAddress>& host);

// How many devices are in each state, by DiffState.
using DiffTally = std::array<std::size_t, DIFF_STATE_COUNT>;

DiffTally diff_tally(const std::vector<DeviceDiff>& diffs);

// EXIT_OK when every device matched, EXIT_FAILED otherwise (1, as diff(1) exits when files differ).
int diff_exit_status(const DiffTally& tally);

// A device's facts, for its line and its record (type diff_row).
Description describe_diff(const DeviceDiff& diff, const std::vector<LocalInterface>& interfaces);

// "line 3 f1ee000100000002: differs, plan 198.18.1.50/255.254.0.0, heard 198.18.1.12/255.254.0.0 on eth1".
std::string diff_text(const DeviceDiff& diff, const std::vector<LocalInterface>& interfaces);

// The device's record, type diff_row.
nlohmann::ordered_json diff_json(const DeviceDiff& diff, const std::vector<LocalInterface>& interfaces);

// "matched 1, differs 1, missing 1, unexpected 1".
std::string diff_tally_text(const DiffTally& tally);

// The last line of diff --json (type diff_summary): the count of each state and the time spent listening.
nlohmann::ordered_json diff_summary_json(const DiffTally& tally, std::uint32_t elapsed_ms);

struct DiffRequest {
    std::string plan_path;  // "-": standard input
    bool netbox = false;    // PLAN is a NetBox IP-address export (netbox.hpp)
    bool json = false;
    // Ends early once every row's device and every interface is heard.
    std::uint32_t window_ms = LIST_WINDOW_MS;
    std::vector<std::string> interfaces;
    std::size_t max_devices = MAX_DEVICES;
    bool progress = false;
    StopCheck stop;  // empty: the process's stop signals
};

// Listens and prints each device's state, then the counts. Returns EXIT_OK
// when all matched, EXIT_FAILED when anything differs, is missing or
// unexpected, EXIT_USAGE for a plan that cannot be read or is invalid, and
// the listening's own statuses (EXIT_ENVIRONMENT, EXIT_INTERRUPTED).
int run_diff(const DiffRequest& request, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace devip::ctl
