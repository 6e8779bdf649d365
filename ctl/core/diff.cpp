/*
 * Reads a plan, listens on the LAN and reports how the devices heard compare with the plan's rows.
 * run_diff drives it in a fixed order: the plan is read and checked, the interfaces are chosen,
 * the listening runs, and diff_fleet compares only when no stop was asked. diff_fleet does no
 * input or output of its own; the tally, the exit status and both output forms are derived from
 * the DeviceDiff values it returns. Text and JSON start from the same Description, so a device's
 * line and its record cannot disagree about its state.
 */
#include "ctl/core/diff.hpp"

#include <ostream>
#include <set>

#include "ctl/core/apply.hpp"
#include "ctl/core/input.hpp"
#include "ctl/core/netbox.hpp"
#include "ctl/core/plan_changes.hpp"
#include "ctl/core/scan.hpp"

namespace devip::ctl {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint32_t STOP_CHECK_MS = 20;  // how soon a listening sees a stop

// Indexed by the value of DiffState, so the order must follow the enum. The summary record takes
// its keys from here too.
const char* const DIFF_STATE_NAMES[DIFF_STATE_COUNT] = {"matched", "differs", "missing", "unexpected"};

Json settings_json(const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    return {{"ip", format_ipv4(address)}, {"mask", format_ipv4(mask)}};
}

// A plan's refusals on `err`, then that nothing was compared. Returns EXIT_USAGE.
int refuse_plan(const std::string& path, const std::vector<PlanError>& errors, const std::string& what,
                std::ostream& err) {
    // The path comes from the command line, so the finished line passes through printable before
    // it is written.
    for (const auto& each : errors) {
        err << printable(path + ": " + plan_error_text(each)) << '\n';
    }
    // `what` follows the count: three errors with "error(s)" read "3 error(s) in the plan; nothing
    // compared".
    message(err, std::to_string(errors.size()) + " " + what + " in the plan; nothing compared");
    return EXIT_USAGE;
}

// The plan's rows from the request's file. Returns EXIT_OK, or the status after saying why not.
int read_rows(const DiffRequest& request, std::istream& in, std::vector<PlanRow>& rows, std::ostream& err) {
    std::string text;
    std::string error;
    // The reader's own status is handed on unchanged, so the caller exits with the cause it found.
    if (const int read = read_plan_text(request.plan_path, in, text, error); read != EXIT_OK) {
        message(err, error);
        return read;
    }
    std::vector<PlanError> errors;
    // The export is turned into plan text first, so that check_plan below has one format to deal
    // with.
    if (request.netbox && netbox_as_plan(text, errors, err) != 0) {
        return refuse_plan(request.plan_path, errors, "error(s)", err);
    }
    // Nothing is sent: only what no device can ever announce is refused, not this PC's addresses.
    const AddressRules rules{true, true};
    // The two true values are allow_link_local and force, and the empty list stands for this PC's
    // addresses: a row in 169.254/16, or at an address this PC holds, passes and is compared.
    const PlanCheck checked = check_plan(text, rules, {}, rows, errors);
    // The row limit has its own message, naming the limit instead of listing errors.
    if (checked == PlanCheck::too_many_rows) {
        message(err,
                "plan " + request.plan_path + " has more than " + std::to_string(PLAN_MAX_ROWS) + " rows");
        return EXIT_USAGE;
    }
    if (checked != PlanCheck::ok) {
        return refuse_plan(request.plan_path, errors, plan_check_words(checked), err);
    }
    // The last gate: a row without an address would leave nothing to compare its device with.
    return require_addresses(rows, "diff", errors) == 0
               ? EXIT_OK
               : refuse_plan(request.plan_path, errors, "error(s)", err);
}

}  // namespace

const char* diff_state_name(DiffState state) { return DIFF_STATE_NAMES[static_cast<std::size_t>(state)]; }

// Works in two passes. The first walks the rows and remembers their UIDs, the second adds the
// heard devices whose UID was not remembered. With rows A and B and devices B and C heard, the
// result is A missing, B matched or differs, C unexpected.
std::vector<DeviceDiff> diff_fleet(const std::vector<PlanRow>& rows, const Hearing& hearing,
                                   const std::vector<LocalInterface>& interfaces,
                                   const std::vector<HostAddress>& host) {
    // Built once over all devices heard, planned or not, so a planned device that shares its
    // address with an unplanned one still shows the conflict.
    const AddressIndex index = index_addresses(hearing.devices);
    std::set<std::uint64_t> planned;
    std::vector<DeviceDiff> diffs;
    for (const auto& row : rows) {
        planned.insert(row.uid);
        // Starts as missing, with no device and no conflicts, so a row whose device was not heard
        // needs no further step.
        DeviceDiff diff;
        diff.uid = row.uid;
        diff.line = row.line;
        diff.planned_address = row.address;
        diff.planned_mask = row.mask;
        if (const HeardDevice* device = find_device(hearing, row.uid)) {
            diff.device = *device;
            diff.conflicts = device_conflicts(*device, index, host);
            diff.state = device->address == row.address && device->mask == row.mask ? DiffState::matched
                                                                                    : DiffState::differs;
        }
        diffs.push_back(diff);
    }
    for (const auto& device : sorted_devices(hearing, interfaces)) {
        if (planned.count(device.uid) == 0) {
            DeviceDiff diff;
            diff.state = DiffState::unexpected;
            diff.uid = device.uid;
            diff.device = device;
            diff.conflicts = device_conflicts(device, index, host);
            diffs.push_back(diff);
        }
    }
    return diffs;
}

DiffTally diff_tally(const std::vector<DeviceDiff>& diffs) {
    // The braces set the counts to zero; without them the increments would start from
    // indeterminate values.
    DiffTally tally{};
    for (const auto& diff : diffs) {
        ++tally[static_cast<std::size_t>(diff.state)];
    }
    return tally;
}

// Only the three states other than matched are summed, so an empty comparison gives EXIT_OK.
// Conflicts do not count here: a device that matches its row but shares its address still leaves
// the status at EXIT_OK.
int diff_exit_status(const DiffTally& tally) {
    return tally[static_cast<std::size_t>(DiffState::differs)] +
                       tally[static_cast<std::size_t>(DiffState::missing)] +
                       tally[static_cast<std::size_t>(DiffState::unexpected)] ==
                   0
               ? EXIT_OK
               : EXIT_FAILED;
}

// Each entry holds a JSON key, its value and, where there is one, a piece of the text line. The
// pieces carry their own spaces and punctuation, so their order here matters. A fact that does not
// apply is null in JSON and empty in the text, which keeps the keys the same for each state.
Description describe_diff(const DeviceDiff& diff, const std::vector<LocalInterface>& interfaces) {
    const bool planned = diff.state != DiffState::unexpected;
    const bool heard = diff.state != DiffState::missing;
    const std::string name = diff_state_name(diff.state);
    const std::string plan_text = address_mask_text(diff.planned_address, diff.planned_mask);
    const std::string heard_text = address_mask_text(diff.device.address, diff.device.mask);
    // A missing device holds a default HeardDevice whose interface index no listening has set, so
    // it is not looked up.
    const std::string interface = heard ? interface_name(diff.device, interfaces) : std::string();
    // The line shows one address when plan and device agree or only one is known, both when they differ.
    std::string addresses;
    if (diff.state == DiffState::differs) {
        addresses = ", plan " + plan_text + ", heard " + heard_text;
    } else {
        addresses = " " + (heard ? heard_text : plan_text);
    }
    Description fields;
    fields.push_back({"line", planned ? Json(diff.line) : Json(nullptr),
                      planned ? "line " + std::to_string(diff.line) + " " : std::string()});
    fields.push_back({"uid", uid_text(diff.uid), uid_text(diff.uid) + ": "});
    fields.push_back({"state", name, name + addresses});
    // This entry and the next have no text piece, because the state's piece already shows the
    // addresses.
    fields.push_back(
        {"planned", planned ? settings_json(diff.planned_address, diff.planned_mask) : Json(nullptr)});
    fields.push_back({"heard", heard ? settings_json(diff.device.address, diff.device.mask) : Json(nullptr)});
    fields.push_back({"interface", heard ? Json(interface) : Json(nullptr), heard ? " on " + interface : ""});
    // Stays an array without conflicts, unlike the other facts that turn null.
    fields.push_back({"conflicts", conflict_names(diff.conflicts),
                      diff.conflicts.empty() ? std::string() : "  " + conflicts_mark(diff.conflicts)});
    return fields;
}

std::string diff_text(const DeviceDiff& diff, const std::vector<LocalInterface>& interfaces) {
    return as_text(describe_diff(diff, interfaces));
}

Json diff_json(const DeviceDiff& diff, const std::vector<LocalInterface>& interfaces) {
    return as_json("diff_row", describe_diff(diff, interfaces));
}

std::string diff_tally_text(const DiffTally& tally) {
    std::string text;
    for (std::size_t state = 0; state < DIFF_STATE_COUNT; ++state) {
        text += (text.empty() ? "" : ", ") + std::string(DIFF_STATE_NAMES[state]) + " " +
                std::to_string(tally[state]);
    }
    return text;
}

Json diff_summary_json(const DiffTally& tally, std::uint32_t elapsed_ms) {
    Json record = record_head("diff_summary");
    for (std::size_t state = 0; state < DIFF_STATE_COUNT; ++state) {
        record[DIFF_STATE_NAMES[state]] = tally[state];
    }
    record["elapsed_ms"] = elapsed_ms;
    return record;
}

int run_diff(const DiffRequest& request, std::istream& in, std::ostream& out, std::ostream& err) {
    std::vector<PlanRow> rows;
    // The plan comes before any listening, so a bad one is refused without waiting for the window.
    if (const int read = read_rows(request, in, rows, err); read != EXIT_OK) {
        return read;
    }
    std::vector<LocalInterface> interfaces;
    if (const int chosen = choose_interfaces(request.interfaces, interfaces, err); chosen != EXIT_OK) {
        return chosen;
    }
    if (request.progress) {
        message(err, "looking for " + std::to_string(rows.size()) + " device(s) on " +
                         interface_names(interfaces) + " (up to " + std::to_string(request.window_ms) +
                         " ms)");
    }
    // Every interface once too: its announcement brings the LAN's devices that no row names.
    const HearingDone all_heard = plan_heard(rows, interfaces.size());
    Hearing hearing;
    std::string error;
    // The tick ends the listening on a stop and ignores what was heard so far; ending early
    // because everything was heard is left to all_heard.
    const ListenTick tick{STOP_CHECK_MS, [&request](const Hearing&) { return stop_asked(request.stop); }};
    if (listen_for_announcements(interfaces,
                                 ListenSettings{ANNOUNCE_PORT, request.window_ms, request.max_devices},
                                 all_heard, tick, hearing, error) != LISTEN_OK) {
        message(err, listening_trouble(error));
        return EXIT_ENVIRONMENT;
    }
    // Asked again before comparing, because a listening cut short would name devices missing that
    // merely had not announced yet.
    if (stop_asked(request.stop)) {
        message(err, "stopped before the devices were compared");
        return EXIT_INTERRUPTED;
    }
    const std::vector<DeviceDiff> diffs = diff_fleet(rows, hearing, interfaces, host_addresses());
    // Gathers the conflicts of all devices, repeats included, for the legend below the text list.
    std::vector<Conflict> seen;
    for (const auto& diff : diffs) {
        out << (request.json ? json_text(diff_json(diff, interfaces)) : diff_text(diff, interfaces)) << '\n';
        seen.insert(seen.end(), diff.conflicts.begin(), diff.conflicts.end());
    }
    const DiffTally tally = diff_tally(diffs);
    if (request.json) {
        out << json_text(diff_summary_json(tally, hearing.elapsed_ms)) << std::endl;
    } else {
        out << conflicts_legend(seen) << diff_tally_text(tally) << std::endl;
    }
    // A device that was not kept cannot be compared, so the reader is told that the result may be
    // incomplete.
    if (hearing.dropped != 0) {
        message(err, dropped_text(hearing.dropped) + "; --max-devices keeps more");
    }
    return diff_exit_status(tally);
}

}  // namespace devip::ctl
