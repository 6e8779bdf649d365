#include "ctl/serve/serve_records.hpp"

#include <chrono>
#include <mutex>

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
        for (const auto uid : service.busy) {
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

std::string confirm_text(const ChangeOutcome& planned) {
    const Change& change = planned.change;
    const std::string now =
        planned.before_known ? " (now " + address_mask_text(planned.before_address, planned.before_mask) + ")"
                             : std::string();
    const std::string address = address_mask_text(change.address, change.mask);
    std::string words;
    switch (command_action(change)) {
        case Action::set_ip:
            words = "set the IP address to " + address;
            break;
        case Action::set_root_ip:
            words = "set the root IP address to " + address_mask_text(change.root_address, change.root_mask) +
                    " (the device keeps its own address)";
            break;
        case Action::dhcp_on:
            words = "switch DHCP on";
            break;
        case Action::dhcp_off:
            words = "switch DHCP off and set the IP address to " + address;
            break;
    }
    return "Device " + uid_text(change.uid) + now + ": " + words + "?";
}

nlohmann::ordered_json check_json(const ChangeOutcome& planned) {
    const Change& change = planned.change;
    const Action action = command_action(change);
    nlohmann::ordered_json fields = {{"uid", uid_text(change.uid)}, {"action", action_name(action)}};
    const bool root = action == Action::set_root_ip;
    const bool takes_address = action != Action::dhcp_on;
    fields["address"] = takes_address ? format_ipv4(root ? change.root_address : change.address) : "";
    fields["mask"] = takes_address ? format_ipv4(root ? change.root_mask : change.mask) : "";
    nlohmann::ordered_json answer = record_head("check");
    answer["ok"] = true;
    answer["change"] = fields;
    answer["confirm"] = confirm_text(planned);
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
