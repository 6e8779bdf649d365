#pragma once

// --log FILE: one JSON line per order sent, appended and handed to the disk
// before the command returns, so that a provisioning run leaves a record even
// when the machine goes down right after.

#include <cstdio>
#include <string>

#include "ctl/core/report.hpp"

namespace devip::ctl {

struct OrderLog {
    std::FILE* file = nullptr;  // nullptr: no log asked for
    std::string path;
};

// Opens `path` for appending. Returns 0, or 1 with `error` naming the file and the reason.
int open_order_log(OrderLog& log, const std::string& path, std::string& error);

// Appends the line of the change's order with the current UTC time and syncs it. Returns 0,
// or 1 with `error` set; does nothing and returns 0 without a log.
int append_order(OrderLog& log, const ChangeOutcome& change, const SentOrder& order, std::string& error);

// Closes the log when one is open.
void close_order_log(OrderLog& log);

// The current UTC time as "2024-05-01T12:34:56.789Z".
std::string utc_now_text();

}  // namespace devip::ctl
