#include "ctl/core/log_check.hpp"

#include <algorithm>
#include <map>

#include "ctl/core/report.hpp"

namespace devip::ctl {

namespace {

using Json = nlohmann::ordered_json;

// The order id of a log line, or empty when it has none (a line written before ids).
std::string order_id_of(const Json& record) {
    const auto found = record.find("order_id");
    return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string text_of(const Json& record, const char* key) {
    const auto found = record.find(key);
    return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Parses `text` into `record`; `cut` tells a text that ends inside a JSON
// object, as a line cut short does. Returns true when it is a whole object.
bool parse_record(const std::string& text, Json& record, bool& cut) {
    cut = false;
    try {
        record = Json::parse(text);
        return record.is_object();
    } catch (const Json::parse_error& error) {
        // The parser stops one byte past the text when the text ran out, not when a byte was wrong.
        cut = !text.empty() && text.front() == '{' && error.byte == text.size() + 1;
        return false;
    } catch (const Json::exception&) {
        return false;  // a number out of range: whole, and no log line
    }
}

// Reads one line as a log record into `record`; a line cut short, or one
// cut short with a whole line appended to it, is told in `cut`. Returns true
// when there is a record (none for a cut line alone).
bool read_line(const std::string& text, Json& record, bool& cut) {
    if (parse_record(text, record, cut) || cut) {
        return !cut;
    }
    // A later line appended onto a cut one: the cut part, then a whole object of a type.
    static const std::string start = "{\"type\":";
    for (std::size_t at = text.find(start, 1); at != std::string::npos; at = text.find(start, at + 1)) {
        bool head_cut = false;
        bool tail_cut = false;
        Json head;
        if (parse_record(text.substr(at), record, tail_cut) &&
            !parse_record(text.substr(0, at), head, head_cut) && head_cut) {
            cut = true;
            return true;
        }
    }
    return false;
}

// Takes one line; returns 0, or 1 with `why`.
int take_line(const std::string& text, std::size_t number, std::map<std::string, std::size_t>& sent_at,
              std::map<std::string, std::size_t>& done_at, LogCheck& check, std::vector<Json>& lines,
              std::string& why) {
    Json record;
    bool cut = false;
    const bool whole = read_line(text, record, cut);
    if (cut) {
        check.cut.push_back(number);
    }
    if (!whole) {
        if (cut) {
            return 0;
        }
        why = "not a JSON object";
        return 1;
    }
    const std::string type = text_of(record, "type");
    const std::string id = order_id_of(record);
    if (type == "order_sending") {
        if (id.empty()) {
            why = "a sending line without an order_id";
            return 1;
        }
        if (const auto before = sent_at.find(id); before != sent_at.end()) {
            why = "order " + id + " was already sent on line " + std::to_string(before->second);
            return 1;
        }
        sent_at[id] = number;
        lines[number - 1] = record;
        ++check.sent;
        return 0;
    }
    if (type != "order") {
        why = "not a --log line (type \"" + type + "\")";
        return 1;
    }
    ++check.done;
    if (id.empty()) {
        return 0;  // a line from before the log was written ahead: nothing to match
    }
    if (const auto before = done_at.find(id); before != done_at.end()) {
        why = "order " + id + " was already done on line " + std::to_string(before->second);
        return 1;
    }
    if (sent_at.count(id) == 0) {
        why = "order " + id + " is done without its sending line";
        return 1;
    }
    done_at[id] = number;
    return 0;
}

}  // namespace

int check_order_log(std::istream& in, LogCheck& check, std::string& error) {
    check = LogCheck{};
    std::map<std::string, std::size_t> sent_at;  // order id: its sending line
    std::map<std::string, std::size_t> done_at;  // order id: its done line
    std::vector<Json> lines;                     // the sending lines, by line number
    std::string text;
    while (std::getline(in, text)) {
        ++check.lines;
        lines.emplace_back();
        std::string why;
        if (take_line(text, check.lines, sent_at, done_at, check, lines, why) != 0) {
            error = "line " + std::to_string(check.lines) + ": " + why;
            return 1;
        }
    }
    if (in.bad()) {
        error = "cannot read it";
        return 1;
    }
    for (const auto& [id, line] : sent_at) {
        if (done_at.count(id) == 0) {
            check.unsettled.push_back({line, lines[line - 1]});
        }
    }
    std::sort(check.unsettled.begin(), check.unsettled.end(),
              [](const UnsettledOrder& a, const UnsettledOrder& b) { return a.line < b.line; });
    return 0;
}

std::string unsettled_text(const UnsettledOrder& order) {
    const Json& sending = order.sending;
    std::string text = "line " + std::to_string(order.line) + ": order " + order_id_of(sending) + ": " +
                       text_of(sending, "uid") + " " + text_of(sending, "action");
    const auto after = sending.find("after");
    if (after != sending.end() && after->is_object()) {
        text += " -> " + text_of(*after, "ip") + "/" + text_of(*after, "mask");
    }
    const std::string root = text_of(sending, "root_ip");
    if (!root.empty()) {
        text += " root IP -> " + root + "/" + text_of(sending, "root_mask");
    }
    const std::string interface = text_of(sending, "interface");
    text += " on " + (interface.empty() ? std::string("every interface") : interface);
    return text + ", sent " + text_of(sending, "time") + ": outcome unknown";
}

std::string cut_text(std::size_t line) {
    return "line " + std::to_string(line) +
           " was cut short (a write that failed, as on a full disk); read past it";
}

Json log_check_json(const std::string& path, const LogCheck& check) {
    Json record = record_head("log_check");
    record["file"] = path;
    record["lines"] = check.lines;
    record["sent"] = check.sent;
    record["done"] = check.done;
    Json unsettled = Json::array();
    for (const auto& order : check.unsettled) {
        unsettled.push_back({{"line", order.line}, {"sending", order.sending}});
    }
    record["unknown"] = unsettled;
    record["cut"] = check.cut;
    return record;
}

}  // namespace devip::ctl
