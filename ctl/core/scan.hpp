#pragma once

// What every run that listens starts with: the interfaces chosen, the
// process's listener started (a held port named by its holder), its messages
// on standard error; and `list`, the scan of one window, as devipctl, the
// page's tests and Python run it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "ctl/core/board.hpp"
#include "ctl/core/change.hpp"
#include "ctl/core/listener.hpp"
#include "ctl/core/report.hpp"
#include "ctl/core/stop.hpp"
#include "ctl/core/vocabulary.hpp"

namespace devip::ctl {

// Writes one line, "devipctl: " and `text`, to `err`.
void message(std::ostream& err, const std::string& text);

// Keeps `problem` as a record when `err` is a ProblemStream; it was said already.
void keep_problem(std::ostream& err, const Problem& problem);

// Says `problem` on `err` (its message, then its advice on a line of its
// own) and keeps it (keep_problem). Returns its exit status.
int fail(std::ostream& err, const Problem& problem);

// The named interfaces (all of them when `names` is empty) into `interfaces`;
// returns EXIT_OK, or an exit status after saying why there are none, with
// `suffix` at the end of that line.
int choose_interfaces(const std::vector<std::string>& names, std::vector<LocalInterface>& interfaces,
                      std::ostream& err, const std::string& suffix = "");

// Milliseconds from `start` until now.
std::uint32_t ms_since(std::chrono::steady_clock::time_point start);

// "port P on WHERE is held by NAME (pid N); devipctl doctor tells more".
std::string port_trouble(std::uint16_t port, const std::string& where);

// A listener's failure in words, naming the port's holder when the port is held.
std::string listening_trouble(const std::string& error);

// What to do next after a listener's failure: end the port's holder; empty when no port is held.
std::string listening_advice(const std::string& error);

// The core's diagnostics as devipctl's own lines on `err`, one at a time.
CommandDiagnostic diagnostic_to(std::ostream& err);

// Starts the process's listener on `interfaces`. Returns EXIT_OK, or
// EXIT_ENVIRONMENT after saying why (naming a port's holder), with `suffix`.
int start_listening(LiveListener& listener, const std::vector<LocalInterface>& interfaces, std::ostream& err,
                    const std::string& suffix);

struct ListRequest {
    std::vector<std::string> interfaces;  // empty: all of them
    std::uint32_t window_ms = LIST_WINDOW_MS;
    std::size_t until = 0;  // 0: the whole window
    bool json = false;
    bool header = false;    // a header line over the text list (on a terminal)
    bool progress = false;  // say on standard error what is being waited for
    bool csv = false;       // the plan format that apply reads
    bool netbox = false;    // NetBox's IP-address import (netbox.hpp)
    std::size_t max_devices = MAX_DEVICES;
    StopCheck stop;  // empty: the process's stop signals
    // Given the devices heard in place of printing them (Python); empty: printed.
    std::function<void(const Hearing& hearing, const std::vector<LocalInterface>& interfaces)> heard;
};

// Lists the devices heard in the window on `out`. Returns an EXIT_ status.
int run_list(const ListRequest& request, std::ostream& out, std::ostream& err);

// Milliseconds from `start` until now, wide enough for a run of years (ms_since wraps after 49.7 days).
std::uint64_t ms_since64(std::chrono::steady_clock::time_point start);

}  // namespace devip::ctl
