#include "ctl/core/stop_signal.hpp"

#include <atomic>
#include <csignal>

namespace devip::ctl {

namespace {

// Lock-free, hence safe to set from a signal handler.
std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_stop_signal(int /*signal*/) { stop_flag.store(true); }

}  // namespace

void catch_stop_signals() {
    stop_flag.store(false);
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
}

bool stop_requested() { return stop_flag.load(); }

void request_stop() { stop_flag.store(true); }

}  // namespace devip::ctl
