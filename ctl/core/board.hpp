#pragma once

// The devices as last announced, kept by one listener for the whole process
// and read by everything that needs them: a command's scan waits on it for
// its target, and each verification waits on its own UID, woken only by
// that device's announcements. Tests feed it by hand.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ctl/core/listener.hpp"

namespace devip::ctl {

using SteadyTime = std::chrono::steady_clock::time_point;

// Told once whether the awaited settings were announced before the deadline.
using SeenCallback = std::function<void(bool seen)>;

struct DeviceBoard {
    std::mutex lock;
    std::condition_variable heard;  // every datagram taken; only scans wait on it
    // Merged by UID and bounded by its max_devices; heard_in numbers the datagrams taken,
    // heard_ms counts from `start`; dropped adds the listener's drops to the board's own.
    Hearing hearing;
    SteadyTime start = std::chrono::steady_clock::now();
    std::uint32_t forget_ms = 0;  // 0: never forgets
    std::uint32_t swept_ms = 0;
    std::uint64_t forgotten = 0;  // devices forgotten so far
    // Each device's announcement period as heard: the longest recent gap
    // between its datagrams (a device heard over two links is heard twice
    // per period), decaying by an eighth at each shorter gap.
    std::map<std::uint64_t, std::uint32_t> periods_ms;
    struct Waiter {
        Ipv4Bytes address{};
        Ipv4Bytes mask{};
        SteadyTime deadline;
        SeenCallback seen;
    };
    std::multimap<std::uint64_t, Waiter> waiters;
    bool ended = false;  // the listener stopped or never started
};

// Takes the devices of one valid announcement (each with the hearing's
// datagram number and the time now) and calls the callbacks of the waiters
// they satisfy; `dropped` more announcements were refused before they got
// here. Forgets, at most once a second, the devices not heard for forget_ms.
void board_take(DeviceBoard& board, const std::vector<HeardDevice>& devices,
                const std::vector<InterfaceTally>& tallies, std::uint64_t dropped = 0);

// `device`'s announcement period as heard, or 0 when it was heard once only. Under the board's lock.
std::uint32_t board_period_ms(const DeviceBoard& board, std::uint64_t uid);

// When the board last heard `device`.
SteadyTime board_heard_at(const DeviceBoard& board, const HeardDevice& device);

// The number of datagrams taken so far: announcements after it are newer.
std::uint64_t board_mark(DeviceBoard& board);

// Calls `seen(true)` once `uid` announces `address`/`mask` in a datagram
// after `since` (at once when it already has), or `seen(false)` at
// `deadline` through board_expire. Callbacks run without the board's lock.
void board_await(DeviceBoard& board, std::uint64_t uid, const Ipv4Bytes& address, const Ipv4Bytes& mask,
                 std::uint64_t since, SteadyTime deadline, SeenCallback seen);

// Ends the waits whose deadline has passed, with seen(false). Returns the next deadline, or
// SteadyTime::max().
SteadyTime board_expire(DeviceBoard& board, SteadyTime now);

// Waits until `enough` holds for the hearing, the deadline passes or `stop` says so (asked every 20 ms).
// Returns a copy of the hearing at that moment.
Hearing board_wait(DeviceBoard& board, const std::function<bool(const Hearing&)>& enough, SteadyTime deadline,
                   const std::function<bool()>& stop);

struct SharedListener;

// One user's listening: its own board (bounded by its own max_devices, and
// forgetting after its own forget_ms), fed by the process's one listener of
// the port (shared_listener.hpp). Each user keeps a board of its own: its
// devices are indexed by its own interfaces, and the engine ends every wait
// on a board when that board's batch is aborted.
struct LiveListener {
    std::uint16_t port = ANNOUNCE_PORT;
    std::size_t max_devices = MAX_DEVICES;  // for the listener's hearing and the board alike
    std::uint32_t forget_ms = FORGET_MS;
    DeviceBoard board;
    std::shared_ptr<SharedListener> shared;  // while listening

    ~LiveListener();  // stops listening, if it still does
};

// Starts listening on `interfaces` and returns once the sockets are bound:
// 0, or 1 with `error` saying why not (nothing is listening for it then).
int start_live_listener(LiveListener& listener, const std::vector<LocalInterface>& interfaces,
                        std::string& error);

// Stops the listener: once it returns, nothing feeds the board any more.
void stop_live_listener(LiveListener& listener);

}  // namespace devip::ctl
