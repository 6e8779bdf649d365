#pragma once

// --log FILE, written ahead: before an order goes out, a "sending" line, and
// once its outcome is known (its verification included) a "done" line with
// the same order id. Each line is handed to the disk before the order goes
// out or the command goes on, so that after a crash at any moment every order
// a device may have taken has at least its "sending" line.
//
// An order id is RUN-N: RUN, 16 hex digits drawn at random when the log is
// opened (once per command, once per serve), tells runs apart within one
// file; N counts that run's orders from 1.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "ctl/core/report.hpp"

namespace devip::ctl {

struct OrderLog {
    std::FILE* file = nullptr;  // nullptr: no log asked for
    std::string path;
    std::string run;
    std::uint64_t orders = 0;  // ids given so far
    bool cut = false;          // a write failed: the file may end inside a line
    std::mutex lock;           // serve's changes write from their own threads
};

// Opens the regular file `path` for appending, without waiting (a FIFO, a
// socket, a device or a directory is refused), and ends a last line that an
// earlier run left cut short (a full disk), so that this run's lines stand on
// their own. Returns 0, or 1 with `error` naming the file and the reason.
int open_order_log(OrderLog& log, const std::string& path, std::string& error);

// Names the next order of `change` in `order_id` and appends its "sending"
// line, synced; after a failed write, on a line of its own. Returns 0, or 1 with `error` set: then the order
// must not go out. Without a log: returns 0 and leaves `order_id` empty.
int append_sending(OrderLog& log, const ChangeOutcome& change, Action action, std::string& order_id,
                   std::string& error);

// Appends the "done" line of the change's order, synced. Returns 0, or 1 with
// `error` set; does nothing and returns 0 without a log.
int append_order(OrderLog& log, const ChangeOutcome& change, const SentOrder& order, std::string& error);

// Closes the log when one is open.
void close_order_log(OrderLog& log);

// The current UTC time as "2024-05-01T12:34:56.789Z".
std::string utc_now_text();

}  // namespace devip::ctl
