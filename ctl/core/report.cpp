#include "ctl/core/report.hpp"

#include <algorithm>
#include <cstdio>

#include "ctl/core/input.hpp"

namespace devip::ctl {

namespace {

nlohmann::ordered_json settings_json(bool known, const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    if (!known) {
        return nullptr;
    }
    return {{"ip", format_ipv4(address)}, {"mask", format_ipv4(mask)}};
}

nlohmann::ordered_json verified_json(Verified verified) {
    if (verified == Verified::not_applicable) {
        return nullptr;
    }
    return verified == Verified::yes;
}

nlohmann::ordered_json interface_json(const std::string& name) {
    return name.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(name);
}

std::string address_text(const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    return address_mask_text(address, mask);
}

std::string pad(std::string text, std::size_t width) {
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
    return text;
}

}  // namespace

nlohmann::ordered_json record_head(const char* type) { return {{"type", type}, {"schema", JSON_SCHEMA}}; }

std::string duration_text(std::uint32_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

nlohmann::ordered_json list_json(const Hearing& hearing, const std::vector<LocalInterface>& interfaces) {
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const auto& device : sorted_devices(hearing, interfaces)) {
        const LocalInterface& where = interfaces.at(device.interface);
        devices.push_back({{"uid", uid_text(device.uid)},
                           {"ip", format_ipv4(device.address)},
                           {"mask", format_ipv4(device.mask)},
                           {"interface", where.name},
                           {"local_ip", where.address},
                           {"local_mask", format_ipv4(where.mask)}});
    }
    nlohmann::ordered_json listened = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        const InterfaceTally tally = i < hearing.tallies.size() ? hearing.tallies[i] : InterfaceTally{};
        listened.push_back({{"name", interfaces[i].name},
                            {"address", interfaces[i].address},
                            {"announcements", tally.announcements},
                            {"invalid", tally.invalid}});
    }
    nlohmann::ordered_json list = record_head("device_list");
    list["devices"] = devices;
    list["interfaces"] = listened;
    list["elapsed_ms"] = hearing.elapsed_ms;
    return list;
}

std::string list_text(const Hearing& hearing, const std::vector<LocalInterface>& interfaces, bool header) {
    const auto devices = sorted_devices(hearing, interfaces);
    std::vector<std::vector<std::string>> rows;
    if (header) {
        rows.push_back({"UID", "IP", "MASK", "INTERFACE", "LOCAL"});
    }
    for (const auto& device : devices) {
        const LocalInterface& where = interfaces.at(device.interface);
        rows.push_back({uid_text(device.uid), format_ipv4(device.address), format_ipv4(device.mask),
                        where.name, where.address + "/" + format_ipv4(where.mask)});
    }
    std::vector<std::size_t> widths(5, 0);
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i + 1 < row.size(); ++i) {
            line += pad(row[i], widths[i]) + "  ";
        }
        text += line + row.back() + "\n";
    }
    return text;
}

nlohmann::ordered_json change_json(const ChangeOutcome& change) {
    const Change& wanted = change.change;
    const Action action = command_action(wanted);
    const bool root_only = action == Action::set_root_ip;
    nlohmann::ordered_json record = record_head("change");
    record["uid"] = uid_text(wanted.uid);
    record["action"] = action_name(action);
    record["before"] = settings_json(change.before_known, change.before_address, change.before_mask);
    // A root IP leaves the device where it is.
    record["after"] = root_only
                          ? settings_json(change.before_known, change.before_address, change.before_mask)
                          : settings_json(wanted.has_address, wanted.address, wanted.mask);
    if (wanted.has_root) {
        record["root_ip"] = format_ipv4(wanted.root_address);
        record["root_mask"] = format_ipv4(wanted.root_mask);
    }
    record["interface"] = interface_json(change.interface);
    record["local_ip"] = interface_json(change.local_ip);
    record["result"] = change.result;
    record["reason"] = describe_outcome(change);
    record["outcome"] = outcome_name(change.outcome);
    record["ok"] = outcome_ok(change);
    record["verified"] = verified_json(change.verified);
    record["reply_lost"] = change.reply_lost;
    record["verify_ms"] = change.verified == Verified::not_applicable
                              ? nlohmann::ordered_json(nullptr)
                              : nlohmann::ordered_json(change.verify_ms);
    record["elapsed_ms"] = change.elapsed_ms;
    return record;
}

std::string change_text(const ChangeOutcome& change) {
    const Change& wanted = change.change;
    const Action action = command_action(wanted);
    std::string text = uid_text(wanted.uid) + ": " + action_name(action);
    const std::string before =
        change.before_known ? address_text(change.before_address, change.before_mask) : "(not scanned)";
    if (action == Action::set_root_ip) {
        text += ": root IP -> " + address_text(wanted.root_address, wanted.root_mask) +
                (change.before_known ? "; the device stays at " + before : std::string());
    } else if (wanted.has_address) {
        text += " " + before + " -> " + address_text(wanted.address, wanted.mask);
    }
    const std::string target = wanted.has_address ? address_text(wanted.address, wanted.mask) : std::string();
    switch (change.outcome) {
        case Outcome::done:
            if (change.verified == Verified::yes) {
                return text + ": done, verified in " + duration_text(change.verify_ms) +
                       (change.reply_lost ? " (the reply was lost; the announcement shows the change)" : "");
            }
            return text + (announces_result(wanted) ? ": done, not verified"
                                                    : ": done (not visible in announcements)");
        case Outcome::not_verified:
            return text + ": confirmed, but not verified: the device did not announce " + target +
                   " within " + duration_text(change.verify_window_ms);
        case Outcome::no_answer:
            if (change.verified == Verified::no) {
                return text + ": failed: " + describe_outcome(change) + ", and the device did not announce " +
                       target + " within " + duration_text(change.verify_window_ms);
            }
            break;
        case Outcome::not_started:
            return text + ": not started (stopped)";
        default:
            break;
    }
    const bool several = orders_of(wanted).size() > 1;
    return text + ": failed: " + (several ? action_name(change.decisive_action) + ": " : std::string()) +
           describe_outcome(change);
}

nlohmann::ordered_json log_json(const ChangeOutcome& change, const SentOrder& order,
                                const std::string& time) {
    const Change& wanted = change.change;
    nlohmann::ordered_json line = record_head("order");
    line["time"] = time;
    line["uid"] = uid_text(wanted.uid);
    line["action"] = action_name(order.action);
    line["before"] = settings_json(change.before_known, change.before_address, change.before_mask);
    line["after"] = settings_json(order.action == Action::set_ip, wanted.address, wanted.mask);
    if (order.action == Action::set_root_ip) {
        line["root_ip"] = format_ipv4(wanted.root_address);
        line["root_mask"] = format_ipv4(wanted.root_mask);
    }
    line["interface"] = interface_json(change.interface);
    line["local_ip"] = interface_json(order.report.local_address);
    line["result"] = order.report.result;
    line["verified"] = verified_json(order.verified);
    return line;
}

}  // namespace devip::ctl
