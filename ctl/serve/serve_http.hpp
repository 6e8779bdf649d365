#pragma once

// The web page's server: one page and a small JSON API on 127.0.0.1, behind
// a token. It keeps the live device table that the listener feeds, takes
// changes by POST, checks them with devipctl's own input rules and carries
// them out through devipctl's change (scan, order, verification), one at a
// time on the wire and never two for one device.
//
//   GET  /?token=T            the page (index.html, app.js, style.css: ?token=T too)
//   GET  /api/devices         {"devices":[...],"busy":[uid...],"listening":"..."}   header X-Devip-Token: T
//   GET  /api/changes         {"changes":[...]}: this session's changes, oldest first
//   GET  /api/devices.csv     the list in the plan format that `devipctl apply` reads
//   POST /api/change          {"uid","action","address","mask"} -> 200 outcome | 400 | 409

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ctl/commands/actions.hpp"
#include "ctl/core/listener.hpp"
#include "ctl/serve/serve.hpp"

namespace devip::ctl {

constexpr const char* TOKEN_HEADER = "X-Devip-Token";
constexpr std::size_t TOKEN_BYTES = 16;

// Carries out one change and writes its JSON on `out`: run_change, or a fake in tests.
using ChangeFunction = std::function<int(const ChangeRequest&, std::ostream& out, std::ostream& err)>;

// One device of the live table.
struct ListedDevice {
    std::uint64_t uid = 0;
    Ipv4Bytes address{};
    Ipv4Bytes mask{};
    std::string interface;
    std::chrono::steady_clock::time_point last_heard;
};

struct WebSettings {
    std::string host = "127.0.0.1";   // never another address; tests keep it too
    std::uint16_t port = SERVE_PORT;  // 0: a free port, chosen by the system
    std::string token;
    ChangeRequest change_defaults;  // interfaces, scan and verify windows, log
    ChangeFunction change;
};

// The server and what its handlers share. Fields under `mutex` unless atomic.
struct WebService {
    WebSettings settings;
    std::uint16_t port = 0;  // the bound port, once started
    httplib::Server http;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ListedDevice> devices;
    std::set<std::uint64_t> busy;                 // devices with a change under way
    std::vector<nlohmann::ordered_json> changes;  // this session's, oldest first
    std::string listening;                        // the listener's state in words
    bool listener_running = false;                // a listener exists and may hold the port
    bool listener_in_window = false;              // it holds the announcement port now
    std::atomic<bool> port_wanted{false};         // a change needs the announcement port
    std::atomic<bool> stopping{false};

    std::mutex exchange;  // one exchange on the wire at a time, whichever the device
};

// A token of TOKEN_BYTES from std::random_device, in hex.
std::string make_token();

// Binds settings.host:settings.port and serves on a thread of its own.
// Returns 0, or 1 with `error` saying why nothing was bound.
int start_web_service(WebService& service, std::string& error);

// Stops serving and the listener's loop, and waits for the serving thread.
void stop_web_service(WebService& service);

// Merges one window's devices into the live table, heard now.
void note_hearing(WebService& service, const Hearing& hearing, const std::vector<LocalInterface>& interfaces);

// The listener's loop: hears announcements in short windows until the
// service stops, and gives the port up while a change needs it.
void run_listener(WebService& service, const std::vector<LocalInterface>& interfaces);

// The live table as CSV in the plan format: uid,ip,mask with its header.
std::string devices_csv(const std::vector<ListedDevice>& devices);

// A change asked for by the page, checked with devipctl's rules into
// `request` (on top of the service's defaults). Returns 0, or 1 with `error`.
int parse_web_change(const nlohmann::json& body, const ChangeRequest& defaults, ChangeRequest& request,
                     std::string& error);

}  // namespace devip::ctl
