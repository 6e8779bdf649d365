#pragma once

// Reading a --log file back: each "sending" line matched with its "done" line
// by order id, and the orders left without one, whose outcome is unknown (the
// command ended, or the machine went down, while they were under way).
//
// A line cut short (a write that failed on a full disk, a crash while
// writing) is told and read past: a cut "sending" line's order never went
// out, since the order waits for its line; a cut "done" line leaves its order
// unsettled. An older devipctl appended its next line onto a cut one; such a
// line is read as the cut line and the whole line after it.

#include <cstddef>
#include <istream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace devip::ctl {

// An order whose "sending" line has no "done" line.
struct UnsettledOrder {
    std::size_t line = 0;            // its "sending" line, from 1
    nlohmann::ordered_json sending;  // that line
};

struct LogCheck {
    std::size_t lines = 0;
    std::size_t sent = 0;                   // "sending" lines
    std::size_t done = 0;                   // "done" lines, those of logs without ids included
    std::vector<UnsettledOrder> unsettled;  // in the order they were sent
    std::vector<std::size_t> cut;           // the lines cut short, from 1
};

// Reads every line of `in`. Returns 0 with `check` filled, or 1 with `error`
// naming the first line that is not a log line ("line 7: ...") and is not
// one cut short.
int check_order_log(std::istream& in, LogCheck& check, std::string& error);

// The unsettled order in one line: "line 3: order ab12-4: fedcba9876543210 set-ip -> A/M on eth1, sent TIME".
std::string unsettled_text(const UnsettledOrder& order);

// What to say of a line cut short: "line 14 was cut short (...); read past it".
std::string cut_text(std::size_t line);

// The record of log-check --json: the counts, every unsettled order and the lines cut short.
nlohmann::ordered_json log_check_json(const std::string& path, const LogCheck& check);

}  // namespace devip::ctl
