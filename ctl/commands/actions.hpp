#pragma once

// devipctl's two kinds of work: listing the devices, and one change to one
// device (scan for it, send the order through the core's command, verify).

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "ctl/core/input.hpp"
#include "ctl/core/listener.hpp"
#include "ctl/core/report.hpp"

namespace devip::ctl {

// Exit statuses; `devipctl --help` documents them.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;     // the device refused, or the exchange failed
constexpr int EXIT_USAGE = 2;      // bad usage or input; nothing sent
constexpr int EXIT_NOT_FOUND = 3;  // device not heard; no device, or fewer than --until, for list
constexpr int EXIT_ENVIRONMENT =
    4;  // no IPv4 interface, a port held by another program, a log that cannot be opened
constexpr int EXIT_UNVERIFIED = 5;  // confirmed, but the device never announced the new settings

// Writes one line, "devipctl: " and `text`, to `err`.
void message(std::ostream& err, const std::string& text);

// The named interfaces (all of them when `names` is empty) into `interfaces`;
// returns EXIT_OK, or an exit status after saying why there are none, with
// `suffix` at the end of that line.
int choose_interfaces(const std::vector<std::string>& names, std::vector<LocalInterface>& interfaces,
                      std::ostream& err, const std::string& suffix = "");

// Milliseconds from `start` until now.
std::uint32_t ms_since(std::chrono::steady_clock::time_point start);

constexpr std::uint32_t LIST_WINDOW_MS = 2000;
constexpr std::uint32_t VERIFY_WINDOW_MS = 10000;

struct ListRequest {
    std::vector<std::string> interfaces;  // empty: all of them
    std::uint32_t window_ms = LIST_WINDOW_MS;
    std::size_t until = 0;  // 0: the whole window
    bool json = false;
    bool header = false;    // a header line over the text list (on a terminal)
    bool progress = false;  // say on standard error what is being waited for
};

struct ChangeRequest {
    Action action = Action::set_ip;
    Target target;
    Ipv4Bytes address{};  // set-ip, set-root-ip, DHCP off
    Ipv4Bytes mask{};
    bool verify = true;
    std::uint32_t verify_ms = VERIFY_WINDOW_MS;
    std::uint32_t window_ms = LIST_WINDOW_MS;  // the scan for the target
    bool json = false;
    std::string log_path;  // empty: no log
    bool no_scan = false;  // send by UID through every interface without looking first
    std::vector<std::string> interfaces;
    bool progress = false;
};

// Whether the command port can be had: the core's command holds it on the
// wildcard address first and reports a port held by another program only as
// "no answer", so devipctl looks before. `share_port` asks as devipctl's
// parallel exchanges hold it. Returns EXIT_OK, or EXIT_ENVIRONMENT after saying why.
int check_command_port(bool share_port, std::ostream& err);

// Lists the devices heard in the window on `out`. Returns an EXIT_ status.
int run_list(const ListRequest& request, std::ostream& out, std::ostream& err);

// Carries out one change and reports it on `out`. Returns an EXIT_ status.
int run_change(const ChangeRequest& request, std::ostream& out, std::ostream& err);

}  // namespace devip::ctl
