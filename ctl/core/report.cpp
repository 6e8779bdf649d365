#include "ctl/core/report.hpp"

#include <algorithm>
#include <cstdio>

#include "commands/commands.hpp"
#include "commands/config_command.hpp"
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

std::string seconds_text(std::uint32_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

std::string pad(std::string text, std::size_t width) {
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
    return text;
}

}  // namespace

std::string action_name(Action action) {
    switch (action) {
        case Action::set_ip:
            return "set-ip";
        case Action::set_root_ip:
            return "set-root-ip";
        case Action::dhcp_on:
            return "dhcp-on";
        case Action::dhcp_off:
            return "dhcp-off";
    }
    return "unknown";
}

std::string describe_result(int code) {
    const std::string number = " (" + std::to_string(code) + ")";
    if (code == 0) {
        return "done";
    }
    if (code == outcome_to_result(OUTCOME_UNDELIVERED)) {
        return "no answer from the device" + number;
    }
    if (code == outcome_to_result(OUTCOME_NO_REPLY)) {
        return "no reply after the order was taken" + number;
    }
    // A status s gives 10063 + s, a negative one 10070 - s: the two ranges overlap.
    const int positive = code - 10063;
    const int negative = -(code - 10070);
    const bool from_positive = positive >= 3 && positive <= 127;
    const bool from_negative = negative >= -128 && negative <= -1;
    if (from_positive && from_negative) {
        return "device answered status " + std::to_string(positive) + " or " + std::to_string(negative) +
               number;
    }
    if (from_positive) {
        return "device answered status " + std::to_string(positive) + number;
    }
    if (from_negative) {
        return "device answered status " + std::to_string(negative) + number;
    }
    return "failed" + number;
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
    return {{"devices", devices}, {"interfaces", listened}, {"elapsed_ms", hearing.elapsed_ms}};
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

bool change_ok(const ChangeOutcome& outcome) {
    return outcome.result == 0 && outcome.verified != Verified::no;
}

nlohmann::ordered_json change_json(const ChangeOutcome& outcome) {
    return {{"uid", uid_text(outcome.uid)},
            {"action", action_name(outcome.action)},
            {"before", settings_json(outcome.before_known, outcome.before_address, outcome.before_mask)},
            {"after", settings_json(outcome.has_after, outcome.after_address, outcome.after_mask)},
            {"interface", interface_json(outcome.interface)},
            {"result", outcome.result},
            {"reason", describe_result(outcome.result)},
            {"ok", change_ok(outcome)},
            {"verified", verified_json(outcome.verified)},
            {"elapsed_ms", outcome.elapsed_ms}};
}

std::string change_text(const ChangeOutcome& outcome) {
    std::string text = uid_text(outcome.uid) + ": " + action_name(outcome.action);
    if (outcome.has_after) {
        text += " " +
                (outcome.before_known ? address_mask_text(outcome.before_address, outcome.before_mask)
                                      : std::string("(not scanned)")) +
                " -> " + address_mask_text(outcome.after_address, outcome.after_mask);
    }
    if (outcome.result != 0) {
        return text + ": failed: " + describe_result(outcome.result);
    }
    switch (outcome.verified) {
        case Verified::yes:
            return text + ": done, verified in " + seconds_text(outcome.verify_ms);
        case Verified::no:
            return text + ": confirmed, but not verified: the device did not announce " +
                   address_mask_text(outcome.after_address, outcome.after_mask) + " within " +
                   seconds_text(outcome.verify_window_ms);
        case Verified::not_applicable:
            break;
    }
    const bool visible = outcome.action == Action::set_ip || outcome.action == Action::dhcp_off;
    return text + (visible ? ": done, not verified" : ": done (not visible in announcements)");
}

nlohmann::ordered_json log_json(const ChangeOutcome& order, const std::string& time) {
    return {{"time", time},
            {"uid", uid_text(order.uid)},
            {"action", action_name(order.action)},
            {"before", settings_json(order.before_known, order.before_address, order.before_mask)},
            {"after", settings_json(order.has_after, order.after_address, order.after_mask)},
            {"interface", interface_json(order.interface)},
            {"result", order.result},
            {"verified", verified_json(order.verified)}};
}

}  // namespace devip::ctl
