/*
 * Turns the web service's state and the engine's dry runs into the JSON records, texts and CSV
 * that the page shows. Live data comes through the callbacks in the service's settings; jobs,
 * applied plans and the note of forgotten devices are shared state under the service's mutex.
 * devices_json takes that mutex itself, while the plan run functions expect the caller to hold it.
 * An applied plan passes through three of them in order: start_plan_run opens its run,
 * count_plan_job adds each job as it ends, and plans_json reports the progress. The check's
 * question and its separate parts both come from confirm_parts, so they agree.
 */
#include "ctl/serve/serve_records.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "ctl/core/conflicts.hpp"
#include "ctl/core/input.hpp"
#include "ctl/core/plan.hpp"
#include "ctl/core/plan_report.hpp"
#include "ctl/core/report.hpp"
#include "ctl/core/vocabulary.hpp"

namespace devip::ctl {

namespace {

const char* state_name(const Job& job) {
    switch (job.state) {
        case JobState::queued:
            return "queued";
        case JobState::running:
            return "running";
        // Leaves the switch for the return below, so every path returns a name; with no default, a
        // compiler can warn when a new state is not handled.
        case JobState::done:
            break;
    }
    return "done";
}

// The two forms may carry the rest of the phrase, verb included, as problems_json does with
// "device shares ". Zero takes the plural.
std::string counted(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

bool device_stale(std::uint32_t period_ms, std::int64_t heard_ms_ago) {
    // Both factors are widened to 64 bits before multiplying, so a huge announced period cannot
    // overflow. The limit itself is not yet stale: the comparison below is strict.
    const std::int64_t after = period_ms == 0 ? std::int64_t{STALE_UNKNOWN_MS}
                                              : std::int64_t{STALE_PERIODS} * std::int64_t{period_ms};
    return heard_ms_ago > std::max<std::int64_t>(after, STALE_MIN_MS);
}

std::string heard_ago_text(std::int64_t ms) {
    // A negative age also ends here. From 1500 ms on the rounding gives at least 2, so "1 s ago"
    // is never said.
    if (ms < 1500) {
        return "just now";
    }
    // Rounds to the nearest second, then from 120 s to the nearest minute: 119499 ms is "119 s
    // ago", 119500 ms rounds to 120 s and is "2 min ago", 150 s is "3 min ago".
    const std::int64_t seconds = (ms + 500) / 1000;
    return seconds < 120 ? std::to_string(seconds) + " s ago"
                         : std::to_string((seconds + 30) / 60) + " min ago";
}

nlohmann::ordered_json problems_json(const std::vector<ListedDevice>& devices) {
    using Json = nlohmann::ordered_json;
    Json problems = Json::array();
    // Holds pointers into `devices`, which outlives it. Shared addresses can be told only after
    // the whole table is read, so their entries follow the others.
    std::map<std::uint32_t, std::vector<const ListedDevice*>> shared;  // by address, in address order
    for (const auto& device : devices) {
        for (const Conflict conflict : device.conflicts) {
            // The enum's value is the index, so CONFLICTS must stay in the enum's order.
            const ConflictEntry& entry = CONFLICTS[static_cast<std::size_t>(conflict)];
            if (entry.severity != Severity::problem) {
                continue;
            }
            const std::string uid = uid_text(device.uid);
            const std::string ip = format_ipv4(device.address);
            if (conflict == Conflict::duplicate_ip) {
                shared[ipv4_value(device.address)].push_back(&device);
            } else if (conflict == Conflict::local_address) {
                // The braces round the single uid make a one-element array, so "uids" is a list
                // here as it is for a shared address.
                problems.push_back({{"conflict", entry.name},
                                    {"uids", {uid}},
                                    {"text", uid + " has this PC's own address " + ip}});
            } else {
                // Takes every other conflict of severity problem; a new one needs a branch of its
                // own or it would be told in these words.
                problems.push_back(
                    {{"conflict", entry.name},
                     {"uids", {uid}},
                     {"text", uid + " is announced from two places (" + device.interface + ")"}});
            }
        }
    }
    for (const auto& [address, sharing] : shared) {
        Json uids = Json::array();
        for (const auto* device : sharing) {
            uids.push_back(uid_text(device->uid));
        }
        problems.push_back({{"conflict", "duplicate_ip"},
                            {"uids", uids},
                            {"text", counted(sharing.size(), "device shares ", "devices share ") +
                                         format_ipv4(sharing.front()->address)}});
    }
    return problems;
}

// Compares this poll with the last one. For example, with the count going from 5 to 7 and the list
// from A, B, C to C, 2 are missing and A and B are remembered; if A is listed at the next poll, 1
// is left. Invariant: `note.uids` never holds more devices than `note.missing` counts, so the
// decrement below cannot pass zero.
std::uint64_t forgotten_to_tell(Forgetting& note, std::uint64_t total,
                                const std::vector<ListedDevice>& listed,
                                std::chrono::steady_clock::time_point now) {
    std::set<std::uint64_t> uids;
    for (const auto& device : listed) {
        uids.insert(device.uid);
    }
    if (note.counted && total > note.total) {
        // A forgetting too late to join the one told replaces it. One that joins leaves `note.at`
        // alone, so joining does not prolong the telling.
        if (note.missing == 0 || now - note.at >= FORGETTING_JOINED) {
            note.missing = 0;
            note.uids.clear();
            note.at = now;
        }
        const std::uint64_t forgotten = total - note.total;
        std::set<std::uint64_t> gone;
        // set_difference needs both ranges sorted alike, which the two sets give.
        std::set_difference(note.listed.begin(), note.listed.end(), uids.begin(), uids.end(),
                            std::inserter(gone, gone.end()));
        if (gone.size() <= forgotten) {  // more gone than forgotten (a full table): which ones is unknown
            note.uids.insert(gone.begin(), gone.end());
        }
        // Counted even when the UIDs are unknown; such devices leave the count only when the time
        // is up or a later forgetting replaces them.
        note.missing += forgotten;
    }
    for (auto uid = note.uids.begin(); uid != note.uids.end();) {
        if (uids.count(*uid) != 0) {
            --note.missing;
            uid = note.uids.erase(uid);
        } else {
            ++uid;
        }
    }
    if (note.missing != 0 && now - note.at >= FORGETTING_TOLD) {
        note.missing = 0;
        note.uids.clear();
    }
    // The baseline moves on at every poll, also when nothing was forgotten. `uids` is moved from
    // here, so this must stay after its last use.
    note.counted = true;
    note.total = total;
    note.listed = std::move(uids);
    return note.missing;
}

std::vector<ListedDevice> listed_devices(const WebService& service, std::string& listening) {
    // Without a source `listening` stays as the caller passed it.
    return service.settings.devices ? service.settings.devices(listening) : std::vector<ListedDevice>{};
}

nlohmann::ordered_json devices_json(WebService& service) {
    // Taken before the table is read, so a device heard in between can have a slightly negative
    // age, which device_stale takes as fresh.
    const auto now = std::chrono::steady_clock::now();
    std::string listening;
    const auto listed = listed_devices(service, listening);
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const auto& device : listed) {
        const std::int64_t heard_ms_ago =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - device.last_heard).count();
        devices.push_back({{"uid", uid_text(device.uid)},
                           {"ip", format_ipv4(device.address)},
                           {"mask", format_ipv4(device.mask)},
                           {"interface", device.interface},
                           {"heard_ms_ago", heard_ms_ago},
                           {"stale", device_stale(device.period_ms, heard_ms_ago)},
                           {"conflicts", conflict_names(device.conflicts)}});
    }
    nlohmann::ordered_json busy = nlohmann::ordered_json::array();
    {
        // Held only for reading the jobs, not while the settings' callbacks run. The caller must
        // not hold it already: std::mutex does not lock twice in one thread.
        std::lock_guard<std::mutex> lock(service.mutex);
        std::set<std::uint64_t> uids;  // in UID order, each once
        for (const auto& [id, job] : service.jobs) {
            if (job.state != JobState::done) {
                uids.insert(job.request.target.uid);
            }
        }
        for (const auto uid : uids) {
            busy.push_back(uid_text(uid));
        }
    }
    const std::uint64_t dropped = service.settings.dropped ? service.settings.dropped() : 0;
    if (dropped != 0) {
        listening += "; " + dropped_text(dropped);
    }
    nlohmann::ordered_json table = record_head("device_table");
    table["devices"] = devices;
    table["busy"] = busy;
    table["listening"] = listening;
    table["dropped"] = dropped;
    table["problems"] = problems_json(listed);
    const std::uint64_t forgotten = service.settings.forgotten ? service.settings.forgotten() : 0;
    std::uint64_t told = 0;
    {
        // The note is one for the whole service: each poll, from whichever page, moves its
        // baseline on.
        std::lock_guard<std::mutex> lock(service.mutex);
        told = forgotten_to_tell(service.forgetting, forgotten, listed, now);
    }
    table["forgotten"] = forgotten;
    // Tells the latest forgetting only, while "forgotten" above is the running total. The division
    // drops a part of a second: 90500 ms is told as 90 s.
    table["forgotten_text"] = told == 0
                                  ? std::string()
                                  : counted(told, "device", "devices") + " not heard for " +
                                        std::to_string(service.settings.forget_ms / 1000) + " s removed";
    return table;
}

nlohmann::ordered_json job_json(const Job& job) {
    using Json = nlohmann::ordered_json;
    // The keys are the same in every state; only the values change from null, so a reader need not
    // test for a missing key.
    const bool done = job.state == JobState::done;
    Json record = record_head("job");
    record["job"] = job.id;
    record["uid"] = uid_text(job.request.target.uid);
    record["state"] = state_name(job);
    record["plan"] = job.plan == 0 ? Json(nullptr) : Json(job.plan);
    record["change"] = done ? job.change : Json(nullptr);
    record["status"] = done ? Json(job.status) : Json(nullptr);
    record["text"] = done ? Json(job.text) : Json(nullptr);
    record["message"] = done ? Json(job.message) : Json(nullptr);
    record["time"] = done ? Json(job.time) : Json(nullptr);
    return record;
}

ConfirmParts confirm_parts(const ChangeOutcome& planned) {
    const Change& change = planned.change;
    ConfirmParts parts;
    parts.action = command_action(change);
    parts.before_known = planned.before_known;
    parts.before_address = planned.before_address;
    parts.before_mask = planned.before_mask;
    // With DHCP on there are no settings to show. The after fields below are filled all the same,
    // so readers must look at `has_after` first, as check_json does.
    parts.has_after = parts.action != Action::dhcp_on;
    // A root change carries its addresses in fields of their own; the other actions use the
    // change's usual ones.
    const bool root = parts.action == Action::set_root_ip;
    parts.after_address = root ? change.root_address : change.address;
    parts.after_mask = root ? change.root_mask : change.mask;
    const std::string after = address_mask_text(parts.after_address, parts.after_mask);
    switch (parts.action) {
        case Action::set_ip:
            parts.words = "set the IP address to " + after;
            break;
        case Action::set_root_ip:
            parts.words = "set the root IP address to " + after + " (the device keeps its own address)";
            break;
        case Action::dhcp_on:
            parts.words = "switch DHCP on";
            break;
        case Action::dhcp_off:
            parts.words = "switch DHCP off and set the IP address to " + after;
            break;
    }
    return parts;
}

std::string confirm_text(const ChangeOutcome& planned) {
    const ConfirmParts parts = confirm_parts(planned);
    const std::string now = parts.before_known
                                ? " (now " + address_mask_text(parts.before_address, parts.before_mask) + ")"
                                : std::string();
    return "Device " + uid_text(planned.change.uid) + now + ": " + parts.words + "?";
}

nlohmann::ordered_json check_json(const ChangeOutcome& planned) {
    using Json = nlohmann::ordered_json;
    const ConfirmParts parts = confirm_parts(planned);
    const std::string uid = uid_text(planned.change.uid);
    const std::string action = action_name(parts.action);
    const auto address = [](const Ipv4Bytes& ip, const Ipv4Bytes& mask) {
        return Json{{"ip", format_ipv4(ip)}, {"mask", format_ipv4(mask)}};
    };
    Json answer = record_head("check");
    // Set without any test, so a change that was refused must be answered elsewhere.
    answer["ok"] = true;
    // Settings that do not apply are empty strings here, but null in "confirm_parts".
    answer["change"] = {{"uid", uid},
                        {"action", action},
                        {"address", parts.has_after ? format_ipv4(parts.after_address) : ""},
                        {"mask", parts.has_after ? format_ipv4(parts.after_mask) : ""}};
    answer["confirm"] = confirm_text(planned);
    answer["confirm_parts"] = {
        {"uid", uid},
        {"action", action},
        {"before", parts.before_known ? address(parts.before_address, parts.before_mask) : Json(nullptr)},
        {"after", parts.has_after ? address(parts.after_address, parts.after_mask) : Json(nullptr)},
        {"words", parts.words}};
    return answer;
}

nlohmann::ordered_json plan_json(const std::vector<ChangeOutcome>& rows) {
    nlohmann::ordered_json answer = record_head("plan");
    answer["rows"] = nlohmann::ordered_json::array();
    answer["lines"] = nlohmann::ordered_json::array();
    OutcomeTally tally;
    // "rows" and "lines" grow together, so the same index means the same row in both.
    for (const auto& row : rows) {
        answer["rows"].push_back(row_json(row, true));
        answer["lines"].push_back(row_plan_text(row));
        ++tally[row.outcome];
    }
    answer["summary"] = plan_summary_json(tally);
    answer["summary_text"] = plan_tally_text(tally);
    answer["jobs"] = nlohmann::ordered_json::array();
    return answer;
}

PlanRun& start_plan_run(WebService& service, const std::vector<ChangeOutcome>& rows) {
    PlanRun run;
    // Must never be 0, which job_json takes to mean a job without a plan.
    run.id = service.next_plan++;
    for (const auto& row : rows) {
        // Rows still to run are left out because count_plan_job adds them with their real outcome.
        // Of 10 rows with 7 to run, the tally starts at 3 and reaches 10, with no row counted
        // twice.
        if (row.outcome != Outcome::not_started) {
            ++run.tally[row.outcome];
        }
    }
    // Makes room before the insertion, so the limit holds after it. The lowest id goes first, even
    // if that plan still has jobs to finish.
    while (service.plans.size() >= PLAN_HISTORY_LIMIT) {
        service.plans.erase(service.plans.begin());
    }
    return service.plans.emplace(run.id, run).first->second;
}

void count_plan_job(WebService& service, const Job& job) {
    const auto found = service.plans.find(job.plan);
    // Normal for a single change's job or for a plan already pushed out of the history.
    if (found == service.plans.end()) {
        return;
    }
    PlanRun& run = found->second;
    // Call this once per job: plans_json holds a plan ended when this count equals its number of
    // jobs.
    ++run.finished;
    ++run.tally[job.row.outcome];
    if (job.status != EXIT_OK) {
        run.failed_lines.push_back(job.row.change.line);
    }
}

nlohmann::ordered_json plans_json(const WebService& service) {
    nlohmann::ordered_json plans = nlohmann::ordered_json::array();
    for (const auto& [id, run] : service.plans) {
        std::size_t in_flight = 0;
        for (const auto job : run.jobs) {
            // A job no longer kept counts as not in flight; `run.finished` has its own count and
            // does not depend on it.
            const auto found = service.jobs.find(job);
            in_flight += found != service.jobs.end() && found->second.state == JobState::running ? 1 : 0;
        }
        std::string progress = std::to_string(run.finished) + "/" + std::to_string(run.jobs.size()) + " done";
        if (in_flight != 0) {
            progress += ", " + std::to_string(in_flight) + " in flight";
        }
        // Copied because the service is const here, and sorted because the lines were added in the
        // order the jobs ended.
        std::vector<std::size_t> lines = run.failed_lines;
        std::sort(lines.begin(), lines.end());
        // A plan with no jobs has ended at once, as 0 equals 0.
        plans.push_back({{"plan", id},
                         {"jobs", run.jobs.size()},
                         {"finished", run.finished},
                         {"in_flight", in_flight},
                         {"progress", progress},
                         {"ended", run.finished == run.jobs.size()},
                         {"tally", summary_json(run.tally, false, {})["summary"]},
                         {"tally_text", tally_text(run.tally)},
                         {"failed_lines", lines}});
    }
    return plans;
}

std::string devices_csv(const std::vector<ListedDevice>& devices, std::chrono::steady_clock::time_point now) {
    // Drops the header's last character, its newline, so that more columns can follow on the same
    // line.
    std::string csv = std::string(PLAN_CSV_HEADER, std::strlen(PLAN_CSV_HEADER) - 1);
    for (const char* column : PLAN_IGNORED_COLUMNS) {
        csv += std::string(",") + column;
    }
    csv += "\n";
    for (const auto& device : devices) {
        std::string row = plan_csv_row(device.uid, device.address, device.mask, device.conflicts);
        row.pop_back();  // its newline, after the columns apply ignores
        std::string conflicts;
        for (const auto& name : conflict_names(device.conflicts)) {
            // Joined by spaces, so several conflicts stay in one field without quoting; the names
            // themselves must hold no comma or quote.
            conflicts += (conflicts.empty() ? "" : " ") + name;
        }
        // Whole seconds, cut and not rounded: 1900 ms gives 1, where heard_ago_text says 2.
        const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - device.last_heard).count();
        // The three values must stay in the order of PLAN_IGNORED_COLUMNS, which names them in the
        // header.
        csv += row + "," + csv_field(device.interface) + "," + std::to_string(ago) + "," + conflicts + "\n";
    }
    return csv;
}

}  // namespace devip::ctl
