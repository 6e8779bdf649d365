/*
 * Merges each announcement into one hearing under the board's lock and wakes whoever waits on it.
 * board_take is the writer; scans sleep in board_wait on the condition variable, while
 * verifications leave an entry through board_await. Such an entry ends once: with true in
 * board_take, or with false in board_expire, whichever erases it first. A number from board_mark,
 * passed as `since`, keeps older announcements from satisfying a wait.
 */
#include "ctl/core/board.hpp"

#include <algorithm>
#include <atomic>

namespace devip::ctl {

namespace {

// The longest sleep in board_wait: `stop` is a plain question that notifies nobody, so it has to
// be asked again.
constexpr auto WAIT_STEP = std::chrono::milliseconds(20);

std::uint32_t board_ms(const DeviceBoard& board, SteadyTime now) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - board.start).count());
}

bool shows(const HeardDevice& device, const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    return device.address == address && device.mask == mask;
}

// Must run with the board's lock released: the mutex is not recursive, so a callback that calls
// board_await or board_mark would deadlock.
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
        // Counted before the devices are stamped, so they carry the new number: after a mark of 5
        // this datagram is 6, which passes the `heard_in > since` test.
        ++hearing.datagrams;
        hearing.dropped += dropped;
        if (!tallies.empty()) {
            hearing.tallies = tallies;
        }
        const std::uint32_t now_ms = board_ms(board, std::chrono::steady_clock::now());
        // The sweep goes over the whole table, so it is spaced out: by forget_ms, or by
        // FORGET_SWEEP_MS where that is shorter.
        if (board.forget_ms != 0 && now_ms - board.swept_ms >= std::min(board.forget_ms, FORGET_SWEEP_MS)) {
            board.forgotten += forget_devices(hearing, now_ms, board.forget_ms);
            board.swept_ms = now_ms;
            std::erase_if(board.periods_ms,
                          [&hearing](const auto& period) { return hearing.places.count(period.first) == 0; });
        }
        for (HeardDevice device : devices) {
            device.heard_in = hearing.datagrams;
            device.heard_ms = now_ms;
            // Needs the previous heard_ms, so it comes before hear_device takes the new one. A
            // first hearing has no place yet and so leaves no period.
            if (const auto place = hearing.places.find(device.uid); place != hearing.places.end()) {
                const std::uint32_t gap = now_ms - hearing.devices[place->second].heard_ms;
                std::uint32_t& period = board.periods_ms[device.uid];
                // From a period of 8000 ms, a gap of 1000 gives max(1000, 7000) = 7000, while a
                // gap of 9000 gives 9000 at once. A new entry starts at 0 and takes its first gap.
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
        // The check and the registration share one hold of the lock, so no announcement can slip
        // in between and be missed.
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
            // A deadline equal to `now` has passed. Only the waits that stay count towards `next`.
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
    // `enough` and `stop` run with the lock held, so neither may call a function that takes it.
    // `enough` is asked first: a hearing that already suffices returns even after the deadline.
    while (!enough(board.hearing) && !board.ended && std::chrono::steady_clock::now() < deadline &&
           !(stop && stop())) {
        board.heard.wait_until(guard, std::min(deadline, std::chrono::steady_clock::now() + WAIT_STEP));
    }
    return board.hearing;
}

}  // namespace devip::ctl
