#pragma once

// `devipctl serve`: the live list and the changes as a web page on
// 127.0.0.1, for the operator who would rather click. The HTTP layer is
// serve_http.* (with serve_guard, serve_records and serve_jobs); builds
// without an HTTP library say so (off/serve_unavailable.cpp).

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "ctl/core/engine.hpp"
#include "ctl/core/scan.hpp"

namespace devip::ctl {

constexpr std::uint16_t SERVE_PORT = 8350;

struct ServeRequest {
    std::uint16_t port = SERVE_PORT;
    bool open = false;                         // start the desktop's browser on the page
    std::vector<std::string> interfaces;       // empty: all of them
    std::uint32_t window_ms = LIST_WINDOW_MS;  // a change's scan for its device
    std::uint32_t verify_ms = VERIFY_WINDOW_MS;
    std::string log_path;    // empty: no log
    std::string token_file;  // empty: a new token each run
    std::size_t max_devices = MAX_DEVICES;
    std::uint32_t forget_ms = FORGET_MS;
};

// Serves the page until SIGINT or SIGTERM. Returns an EXIT_ status.
int run_serve(const ServeRequest& request, std::ostream& out, std::ostream& err);

}  // namespace devip::ctl
