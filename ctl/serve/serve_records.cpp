#include "ctl/serve/serve_records.hpp"

#include <chrono>
#include <mutex>
#include <set>

#include "ctl/core/conflicts.hpp"
#include "ctl/core/input.hpp"
#include "ctl/core/plan.hpp"
#include "ctl/core/plan_report.hpp"
#include "ctl/core/report.hpp"

namespace devip::ctl {

namespace {

const char* state_name(JobState state) {
    switch (state) {
        case JobState::queued:
            return "queued";
        case JobState::running:
            return "running";
        case JobState::done:
            break;
    }
    return "done";
}

}  // namespace

std::vector<ListedDevice> listed_devices(const WebService& service, std::string& listening) {
    return service.settings.devices ? service.settings.devices(listening) : std::vector<ListedDevice>{};
}

nlohmann::ordered_json devices_json(WebService& service) {
    const auto now = std::chrono::steady_clock::now();
    std::string listening;
    const auto listed = listed_devices(service, listening);
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const auto& device : listed) {
        devices.push_back(
            {{"uid", uid_text(device.uid)},
             {"ip", format_ipv4(device.address)},
             {"mask", format_ipv4(device.mask)},
             {"interface", device.interface},
             {"heard_ms_ago",
              std::chrono::duration_cast<std::chrono::milliseconds>(now - device.last_heard).count()},
             {"conflicts", conflict_names(device.conflicts)}});
    }
    nlohmann::ordered_json busy = nlohmann::ordered_json::array();
    {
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
    return table;
}

nlohmann::ordered_json job_json(const Job& job) {
    using Json = nlohmann::ordered_json;
    const bool done = job.state == JobState::done;
    Json record = record_head("job");
    record["job"] = job.id;
    record["uid"] = uid_text(job.request.target.uid);
    record["state"] = state_name(job.state);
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
    parts.has_after = parts.action != Action::dhcp_on;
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
    answer["ok"] = true;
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

std::string devices_csv(const std::vector<ListedDevice>& devices) {
    std::string csv = PLAN_CSV_HEADER;
    for (const auto& device : devices) {
        csv += plan_csv_row(device.uid, device.address, device.mask, device.conflicts);
    }
    return csv;
}

}  // namespace devip::ctl
