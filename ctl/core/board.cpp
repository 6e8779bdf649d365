#include "ctl/core/board.hpp"

#include <algorithm>
#include <atomic>

namespace devip::ctl {

namespace {

constexpr std::uint32_t LISTENER_TICK_MS = 20;  // how soon the listener sees its end
constexpr std::uint32_t LISTENER_SPAN_MS = 86400000;
constexpr auto WAIT_STEP = std::chrono::milliseconds(20);
constexpr std::uint32_t FORGET_SWEEP_MS = 1000;

std::uint32_t board_ms(const DeviceBoard& board, SteadyTime now) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - board.start).count());
}

bool shows(const HeardDevice& device, const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    return device.address == address && device.mask == mask;
}

void call_all(const std::vector<std::pair<SeenCallback, bool>>& calls) {
    for (const auto& [seen, value] : calls) {
        seen(value);
    }
}

}  // namespace

void board_take(DeviceBoard& board, const std::vector<HeardDevice>& devices,
                const std::vector<InterfaceTally>& tallies, std::uint64_t dropped) {
    std::vector<std::pair<SeenCallback, bool>> calls;
    {
        const std::lock_guard<std::mutex> guard(board.lock);
        Hearing& hearing = board.hearing;
        ++hearing.datagrams;
        hearing.dropped += dropped;
        if (!tallies.empty()) {
            hearing.tallies = tallies;
        }
        const std::uint32_t now_ms = board_ms(board, std::chrono::steady_clock::now());
        if (board.forget_ms != 0 && now_ms - board.swept_ms >= std::min(board.forget_ms, FORGET_SWEEP_MS)) {
            board.forgotten += forget_devices(hearing, now_ms, board.forget_ms);
            board.swept_ms = now_ms;
            std::erase_if(board.periods_ms,
                          [&hearing](const auto& period) { return hearing.places.count(period.first) == 0; });
        }
        for (HeardDevice device : devices) {
            device.heard_in = hearing.datagrams;
            device.heard_ms = now_ms;
            if (const auto place = hearing.places.find(device.uid); place != hearing.places.end()) {
                const std::uint32_t gap = now_ms - hearing.devices[place->second].heard_ms;
                std::uint32_t& period = board.periods_ms[device.uid];
                period = std::max(gap, period - period / 8);
            }
            if (!hear_device(hearing, device)) {
                continue;
            }
            const auto [first, last] = board.waiters.equal_range(device.uid);
            for (auto waiter = first; waiter != last;) {
                if (shows(device, waiter->second.address, waiter->second.mask)) {
                    calls.emplace_back(std::move(waiter->second.seen), true);
                    waiter = board.waiters.erase(waiter);
                } else {
                    ++waiter;
                }
            }
        }
    }
    board.heard.notify_all();
    call_all(calls);
}

std::uint32_t board_period_ms(const DeviceBoard& board, std::uint64_t uid) {
    const auto found = board.periods_ms.find(uid);
    return found == board.periods_ms.end() ? 0 : found->second;
}

SteadyTime board_heard_at(const DeviceBoard& board, const HeardDevice& device) {
    return board.start + std::chrono::milliseconds(device.heard_ms);
}

std::uint64_t board_mark(DeviceBoard& board) {
    const std::lock_guard<std::mutex> guard(board.lock);
    return board.hearing.datagrams;
}

void board_await(DeviceBoard& board, std::uint64_t uid, const Ipv4Bytes& address, const Ipv4Bytes& mask,
                 std::uint64_t since, SteadyTime deadline, SeenCallback seen) {
    {
        const std::lock_guard<std::mutex> guard(board.lock);
        const HeardDevice* device = find_device(board.hearing, uid);
        const bool already = device != nullptr && device->heard_in > since && shows(*device, address, mask);
        if (!already) {
            board.waiters.emplace(uid, DeviceBoard::Waiter{address, mask, deadline, std::move(seen)});
            return;
        }
    }
    seen(true);
}

SteadyTime board_expire(DeviceBoard& board, SteadyTime now) {
    std::vector<std::pair<SeenCallback, bool>> calls;
    SteadyTime next = SteadyTime::max();
    {
        const std::lock_guard<std::mutex> guard(board.lock);
        for (auto waiter = board.waiters.begin(); waiter != board.waiters.end();) {
            if (waiter->second.deadline <= now) {
                calls.emplace_back(std::move(waiter->second.seen), false);
                waiter = board.waiters.erase(waiter);
            } else {
                next = std::min(next, waiter->second.deadline);
                ++waiter;
            }
        }
    }
    call_all(calls);
    return next;
}

Hearing board_wait(DeviceBoard& board, const std::function<bool(const Hearing&)>& enough, SteadyTime deadline,
                   const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> guard(board.lock);
    while (!enough(board.hearing) && !board.ended && std::chrono::steady_clock::now() < deadline &&
           !(stop && stop())) {
        board.heard.wait_until(guard, std::min(deadline, std::chrono::steady_clock::now() + WAIT_STEP));
    }
    return board.hearing;
}

int start_live_listener(LiveListener& listener, const std::vector<LocalInterface>& interfaces,
                        std::string& error) {
    listener.board.hearing.max_devices = listener.max_devices;
    listener.board.forget_ms = listener.forget_ms;
    listener.thread = std::thread([&listener, interfaces] {
        const ListenTick tick{LISTENER_TICK_MS, [&listener](const Hearing&) {
                                  const std::lock_guard<std::mutex> guard(listener.lock);
                                  if (!listener.bound) {
                                      listener.bound = true;
                                      listener.state.notify_all();
                                  }
                                  return listener.finish;
                              }};
        std::uint64_t dropped = 0;  // the listener's drops already told to the board
        const auto take = [&listener, &dropped](const Hearing& hearing) {
            std::vector<HeardDevice> latest;
            for (const std::uint64_t uid : hearing.latest) {
                if (const HeardDevice* device = find_device(hearing, uid)) {
                    latest.push_back(*device);
                }
            }
            board_take(listener.board, latest, hearing.tallies, hearing.dropped - dropped);
            dropped = hearing.dropped;
            return false;
        };
        Hearing hearing;
        std::string failure;
        listen_for_announcements(
            interfaces,
            ListenSettings{ANNOUNCE_PORT, LISTENER_SPAN_MS, listener.max_devices, listener.forget_ms}, take,
            tick, hearing, failure);
        {
            const std::lock_guard<std::mutex> guard(listener.board.lock);
            listener.board.ended = true;
            listener.board.hearing.tallies = hearing.tallies;
        }
        listener.board.heard.notify_all();
        const std::lock_guard<std::mutex> guard(listener.lock);
        listener.error = failure;
        listener.finish = true;
        listener.state.notify_all();
    });
    std::unique_lock<std::mutex> guard(listener.lock);
    listener.state.wait(guard, [&listener] { return listener.bound || listener.finish; });
    if (listener.bound) {
        return 0;
    }
    error = listener.error;
    guard.unlock();
    listener.thread.join();
    return 1;
}

void stop_live_listener(LiveListener& listener) {
    {
        const std::lock_guard<std::mutex> guard(listener.lock);
        listener.finish = true;
    }
    if (listener.thread.joinable()) {
        listener.thread.join();
    }
}

}  // namespace devip::ctl
