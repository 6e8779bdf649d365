#include "ctl/core/stop.hpp"

#include <atomic>
#include <csignal>
#include <cstddef>

#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

// Lock-free, hence safe to use from the signal handler.
std::atomic<bool> stop_flag{false};
std::atomic<int> in_flight{-1};
std::atomic<bool> reload_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Appends `text` to `line` at `used`, within `capacity`. Signal-safe.
void append(char* line, std::size_t capacity, std::size_t& used, const char* text) {
    while (*text != '\0' && used < capacity) {
        line[used++] = *text++;
    }
}

void append_number(char* line, std::size_t capacity, std::size_t& used, int number) {
    char digits[12];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0 && count < sizeof digits);
    while (count > 0 && used < capacity) {
        line[used++] = digits[--count];
    }
}

extern "C" void on_stop_signal(int signal) {
    if (stop_flag.exchange(true)) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    char line[128];
    std::size_t used = 0;
    append(line, sizeof line, used, "devipctl: stopping");
    const int count = in_flight.load();
    if (count >= 0) {
        append(line, sizeof line, used, ": ");
        append_number(line, sizeof line, used, count);
        append(line, sizeof line, used, count == 1 ? " change in flight" : " changes in flight");
    }
    append(line, sizeof line, used, "; Ctrl-C again to abort\n");
    platform::write_error_raw(line, used);
    // std::signal may have reset the handler (SysV semantics): keep it for the second signal.
    std::signal(signal, on_stop_signal);
}

extern "C" void on_reload_signal(int signal) {
    reload_flag.store(true);
    std::signal(signal, on_reload_signal);
}

// A closed console window: a stop as the first Ctrl-C asks for it. There is
// no second chance to abort; the system ends the process after its grace.
void on_console_close() {
    if (!stop_flag.exchange(true)) {
        static const char line[] = "devipctl: stopping: the console is closing\n";
        platform::write_error_raw(line, sizeof line - 1);
    }
}

}  // namespace

void catch_stop_signals() {
    stop_flag.store(false);
    in_flight.store(-1);
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    platform::catch_console_close(on_console_close);
}

void release_stop_signals() {
    platform::release_console_close();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

bool stop_requested() { return stop_flag.load(); }

bool stop_asked(const StopCheck& stop) { return stop ? stop() : stop_requested(); }

void request_stop() { stop_flag.store(true); }

void catch_reload_signal() {
    reload_flag.store(false);
#ifdef SIGHUP
    std::signal(SIGHUP, on_reload_signal);
#endif
}

bool reload_requested() { return reload_flag.exchange(false); }

void set_in_flight(int count) { in_flight.store(count); }

}  // namespace devip::ctl
