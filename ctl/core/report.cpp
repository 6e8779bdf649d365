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

std::string json_text(const nlohmann::ordered_json& record) {
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json problem_json(const Problem& problem) {
    nlohmann::ordered_json record = record_head("error");
    record["message"] = problem.message;
    record["exit_status"] = problem.exit_status;
    if (problem.line != 0) {
        record["line"] = problem.line;
    }
    if (!problem.advice.empty()) {
        record["advice"] = problem.advice;
    }
    return record;
}

std::string duration_text(std::uint32_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

nlohmann::ordered_json list_json(const Hearing& hearing, const std::vector<LocalInterface>& interfaces,
                                 const std::vector<HostAddress>& host) {
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    const AddressIndex addresses = index_addresses(hearing.devices);
    for (const auto& device : sorted_devices(hearing, interfaces)) {
        const LocalInterface& where = interfaces.at(device.interface);
        devices.push_back({{"uid", uid_text(device.uid)},
                           {"ip", format_ipv4(device.address)},
                           {"mask", format_ipv4(device.mask)},
                           {"interface", where.name},
                           {"local_ip", where.address},
                           {"local_mask", format_ipv4(where.mask)},
                           {"conflicts", conflict_names(device_conflicts(device, addresses, host))}});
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
    list["dropped"] = hearing.dropped;
    return list;
}

std::string conflicts_mark(const std::vector<Conflict>& conflicts) {
    std::string words;
    for (const auto& name : conflict_names(conflicts)) {
        words += (words.empty() ? "! " : ",") + name;
    }
    return words;
}

std::string conflicts_legend(const std::vector<Conflict>& seen) {
    std::string text;
    for (const Conflict kind : {Conflict::duplicate_ip, Conflict::local_address, Conflict::no_local_subnet}) {
        if (std::find(seen.begin(), seen.end(), kind) != seen.end()) {
            text += "! " + conflict_words(kind) + "\n";
        }
    }
    return text;
}

std::string list_text(const Hearing& hearing, const std::vector<LocalInterface>& interfaces,
                      const std::vector<HostAddress>& host, bool header) {
    const auto devices = sorted_devices(hearing, interfaces);
    std::vector<std::vector<std::string>> rows;
    if (header) {
        rows.push_back({"UID", "IP", "MASK", "INTERFACE", "LOCAL", ""});
    }
    std::vector<Conflict> seen;
    const AddressIndex addresses = index_addresses(hearing.devices);
    for (const auto& device : devices) {
        const LocalInterface& where = interfaces.at(device.interface);
        const auto conflicts = device_conflicts(device, addresses, host);
        seen.insert(seen.end(), conflicts.begin(), conflicts.end());
        rows.push_back({uid_text(device.uid), format_ipv4(device.address), format_ipv4(device.mask),
                        where.name, where.address + "/" + format_ipv4(where.mask),
                        conflicts_mark(conflicts)});
    }
    std::vector<std::size_t> widths(6, 0);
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
        line += row.back();
        // A row without conflicts ends at its last column, without the padding.
        line.erase(line.find_last_not_of(' ') + 1);
        text += line + "\n";
    }
    return text + conflicts_legend(seen);
}

nlohmann::ordered_json as_json(const char* type, const Description& description) {
    nlohmann::ordered_json record = record_head(type);
    for (const auto& field : description) {
        record[field.key] = field.value;
    }
    return record;
}

std::string as_text(const Description& description) {
    std::vector<const Field*> placed;
    for (const auto& field : description) {
        placed.push_back(&field);
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Field* a, const Field* b) { return a->place < b->place; });
    std::string text;
    for (const Field* field : placed) {
        text += field->text;
    }
    return text;
}

namespace {

// How the change ended, in the words of its line: ": done, verified in 0.4 s".
std::string outcome_words(const ChangeOutcome& change) {
    const Change& wanted = change.change;
    const std::string target = wanted.has_address ? address_text(wanted.address, wanted.mask) : std::string();
    switch (change.outcome) {
        case Outcome::done:
            if (change.verified == Verified::yes) {
                return ": done, verified in " + duration_text(change.verify_ms) +
                       (change.reply_lost ? " (the reply was lost; the announcement shows the change)" : "");
            }
            return announces_result(wanted) ? ": done, not verified"
                                            : ": done (not visible in announcements)";
        case Outcome::not_verified:
            return ": confirmed, but not verified: the device did not announce " + target + " within " +
                   duration_text(change.verify_window_ms);
        case Outcome::no_answer:
            if (change.verified == Verified::no) {
                return ": failed: " + describe_outcome(change) + ", and the device did not announce " +
                       target + " within " + duration_text(change.verify_window_ms);
            }
            break;
        case Outcome::not_started:
        case Outcome::stopped:
            return ": not started (stopped)";
        default:
            break;
    }
    const bool several = orders_of(wanted).size() > 1;
    return ": failed: " + (several ? action_name(change.decisive_action) + ": " : std::string()) +
           describe_outcome(change);
}

}  // namespace

Description describe_change(const ChangeOutcome& change) {
    using Json = nlohmann::ordered_json;
    const Change& wanted = change.change;
    const Action action = command_action(wanted);
    const bool root_only = action == Action::set_root_ip;
    const std::string before =
        change.before_known ? address_text(change.before_address, change.before_mask) : "(not scanned)";
    const Json before_json = settings_json(change.before_known, change.before_address, change.before_mask);
    Description fields = {
        {"uid", uid_text(wanted.uid), uid_text(wanted.uid)},
        {"action", action_name(action), ": " + action_name(action)},
        {"before", before_json, wanted.has_address && !root_only ? " " + before : ""},
        // A root IP leaves the device where it is.
        {"after", root_only ? before_json : settings_json(wanted.has_address, wanted.address, wanted.mask),
         wanted.has_address && !root_only ? " -> " + address_text(wanted.address, wanted.mask) : ""},
    };
    if (wanted.has_root) {
        fields.push_back({"root_ip", format_ipv4(wanted.root_address),
                          ": root IP -> " + format_ipv4(wanted.root_address)});
        fields.push_back({"root_mask", format_ipv4(wanted.root_mask),
                          "/" + format_ipv4(wanted.root_mask) +
                              (root_only && change.before_known ? "; the device stays at " + before : "")});
    }
    const Description rest = {
        {"interface", interface_json(change.interface)},
        {"local_ip", interface_json(change.local_ip)},
        {"result", change.result},
        {"reason", describe_outcome(change)},
        {"outcome", outcome_name(change.outcome), outcome_words(change)},
        {"ok", outcome_ok(change)},
        {"verified", verified_json(change.verified)},
        {"reply_lost", change.reply_lost},
        {"verify_ms", change.verified == Verified::not_applicable ? Json(nullptr) : Json(change.verify_ms)},
        {"elapsed_ms", change.elapsed_ms},
        {"log_failed", change.log_failed,
         change.log_failed && change.outcome != Outcome::local ? " (its --log line could not be written)"
                                                               : ""},
    };
    fields.insert(fields.end(), rest.begin(), rest.end());
    // Said on its own line of text, after the change's.
    if (!change.advice.empty()) {
        fields.push_back({"advice", change.advice});
    }
    return fields;
}

nlohmann::ordered_json change_json(const ChangeOutcome& change) {
    return as_json("change", describe_change(change));
}

std::string change_text(const ChangeOutcome& change) { return as_text(describe_change(change)); }

Description describe_change_plan(const ChangeOutcome& change) {
    using Json = nlohmann::ordered_json;
    const Change& wanted = change.change;
    Description fields = describe_change(change);
    // The head of the change record (uid, action, before, after, the root IP),
    // then what the dry run adds: nothing has ended, so nothing of the end.
    fields.erase(std::find_if(fields.begin(), fields.end(),
                              [](const Field& field) { return field.key == "interface"; }),
                 fields.end());
    Json orders = Json::array();
    std::string words;
    for (const auto& order : orders_of(wanted)) {
        orders.push_back(action_name(order.action));
        words += (words.empty() ? "" : ", ") + action_name(order.action);
    }
    // Only an address can be compared with the announcements.
    const bool comparable = change.before_known && wanted.has_address;
    const bool announced =
        comparable && wanted.address == change.before_address && wanted.mask == change.before_mask;
    const Description rest = {
        {"orders", orders},
        {"announced", comparable ? Json(announced) : Json(nullptr), announced ? " (already announced)" : ""},
        {"interface", interface_json(change.interface),
         change.interface.empty() ? " through every interface" : " on " + change.interface},
        {"local_ip", interface_json(change.local_ip), ": would send " + words + "; nothing sent"},
    };
    fields.insert(fields.end(), rest.begin(), rest.end());
    return fields;
}

nlohmann::ordered_json change_plan_json(const ChangeOutcome& change) {
    return as_json("change_plan", describe_change_plan(change));
}

std::string change_plan_text(const ChangeOutcome& change) { return as_text(describe_change_plan(change)); }

namespace {

// What both lines of an order in the log say, up to its interface.
nlohmann::ordered_json order_line_head(const char* type, const char* phase, const std::string& order_id,
                                       const ChangeOutcome& change, Action action, const std::string& time) {
    const Change& wanted = change.change;
    nlohmann::ordered_json line = record_head(type);
    line["time"] = time;
    line["phase"] = phase;
    line["order_id"] = order_id;
    line["uid"] = uid_text(wanted.uid);
    line["action"] = action_name(action);
    line["before"] = settings_json(change.before_known, change.before_address, change.before_mask);
    line["after"] = settings_json(action == Action::set_ip, wanted.address, wanted.mask);
    if (action == Action::set_root_ip) {
        line["root_ip"] = format_ipv4(wanted.root_address);
        line["root_mask"] = format_ipv4(wanted.root_mask);
    }
    line["interface"] = interface_json(change.interface);
    return line;
}

}  // namespace

nlohmann::ordered_json log_json(const ChangeOutcome& change, const SentOrder& order,
                                const std::string& time) {
    nlohmann::ordered_json line =
        order_line_head("order", "done", order.order_id, change, order.action, time);
    line["local_ip"] = interface_json(order.report.local_address);
    line["result"] = order.report.result;
    line["verified"] = verified_json(order.verified);
    return line;
}

nlohmann::ordered_json sending_json(const ChangeOutcome& change, Action action, const std::string& order_id,
                                    const std::string& time) {
    nlohmann::ordered_json line = order_line_head("order_sending", "sending", order_id, change, action, time);
    line["local_ip"] = interface_json(change.local_ip);
    return line;
}

}  // namespace devip::ctl
