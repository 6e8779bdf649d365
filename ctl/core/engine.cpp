#include "ctl/core/engine.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "ctl/core/capture.hpp"
#include "ctl/core/exchange_hub.hpp"

namespace devip::ctl {

namespace {

using Clock = std::chrono::steady_clock;

// How long an idle worker sleeps at most: a stop, which comes without a
// wake-up, is still seen this soon.
constexpr auto IDLE_STEP = std::chrono::milliseconds(100);

// Where one change stands between its steps.
struct Progress {
    std::vector<Order> orders;
    std::size_t next = 0;   // the next order to send
    bool awaiting = false;  // the last order's verification is under way
    bool seen = false;      // its verdict, once it came
    SteadyTime order_end;   // when the awaited order's exchange ended
    SteadyTime start;
};

struct Engine {
    Engine(std::vector<ChangeOutcome>& changes_, const Exchanger& exchange_, DeviceBoard& board_,
           const EngineSettings& settings_, const EngineHooks& hooks_)
        : changes(changes_), exchange(exchange_), board(board_), settings(settings_), hooks(hooks_) {}

    std::vector<ChangeOutcome>& changes;
    const Exchanger& exchange;
    DeviceBoard& board;
    const EngineSettings& settings;
    const EngineHooks& hooks;

    std::mutex lock;
    std::condition_variable wake;
    std::vector<Progress> progress;
    std::vector<std::size_t> pending;  // changes to start, in order
    std::size_t next_pending = 0;
    std::deque<std::size_t> ready;  // changes whose verification ended
    std::size_t in_flight = 0;
    bool halted = false;  // local trouble, or a record not kept: no new change starts

    std::mutex hook_lock;  // hooks one call at a time
};

bool should_stop(const Engine& engine) {
    return engine.halted || (engine.settings.stop && engine.settings.stop());
}

void report_in_flight(Engine& engine, std::size_t count) {
    if (engine.hooks.in_flight) {
        const std::lock_guard<std::mutex> guard(engine.hook_lock);
        engine.hooks.in_flight(count);
    }
}

// Ends change `index` with `outcome`, decided by `order` when there is one.
void finish(Engine& engine, std::size_t index, Outcome outcome, const SentOrder* order) {
    ChangeOutcome& change = engine.changes[index];
    change.outcome = outcome;
    if (order != nullptr) {
        change.result = order->report.result;
        change.decisive_action = order->action;
    }
    change.elapsed_ms = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - engine.progress[index].start)
            .count());
    if (engine.hooks.change_done) {
        const std::lock_guard<std::mutex> guard(engine.hook_lock);
        engine.hooks.change_done(change);
    }
    std::size_t left = 0;
    {
        const std::lock_guard<std::mutex> guard(engine.lock);
        if (outcome == Outcome::local) {
            engine.halted = true;
        }
        left = --engine.in_flight;
    }
    engine.wake.notify_all();
    report_in_flight(engine, left);
}

// Records a finished order. A record that cannot be kept (the log is full or
// gone) stops new changes from starting: orders are not sent unrecorded.
void record(Engine& engine, std::size_t index, const SentOrder& order) {
    if (!engine.hooks.order_done) {
        return;
    }
    int kept = 0;
    {
        const std::lock_guard<std::mutex> guard(engine.hook_lock);
        kept = engine.hooks.order_done(engine.changes[index], order);
    }
    if (kept != 0) {
        engine.changes[index].log_failed = true;
        const std::lock_guard<std::mutex> guard(engine.lock);
        engine.halted = true;
    }
}

// Records that an order is about to go out. False when that record cannot be
// kept: the order must not go out unrecorded.
bool announce(Engine& engine, std::size_t index, Action action, std::string& order_id) {
    if (!engine.hooks.order_sending) {
        return true;
    }
    const std::lock_guard<std::mutex> guard(engine.hook_lock);
    if (engine.hooks.order_sending(engine.changes[index], action, order_id) == 0) {
        return true;
    }
    engine.changes[index].log_failed = true;
    return false;
}

// How an order's report ends its change; done when the order was taken.
Outcome failure_of(const CommandReport& report) {
    if (report.local_failure != LocalFailure::none) {
        return Outcome::local;
    }
    if (!report.delivered) {
        return Outcome::no_answer;
    }
    return report.replied && report.status != 0 ? Outcome::refused : Outcome::done;
}

// The change's next steps, up to the end or a verification to wait for.
void advance(Engine& engine, std::size_t index) {
    ChangeOutcome& change = engine.changes[index];
    Progress& progress = engine.progress[index];
    if (progress.awaiting) {
        progress.awaiting = false;
        SentOrder& order = change.orders.back();
        order.verified = progress.seen ? Verified::yes : Verified::no;
        change.verified = order.verified;
        change.verify_ms = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - progress.order_end).count());
        record(engine, index, order);
        if (!progress.seen) {
            // Seen neither taken nor applied: a lost reply stays unsettled.
            finish(engine, index, order.report.replied ? Outcome::not_verified : Outcome::no_answer, &order);
            return;
        }
        change.reply_lost = change.reply_lost || !order.report.replied;
        if (!order.report.replied) {
            change.result = order.report.result;
            change.decisive_action = order.action;
        }
        ++progress.next;
    }
    while (progress.next < progress.orders.size()) {
        const Order& order = progress.orders[progress.next];
        std::string order_id;
        if (!announce(engine, index, order.action, order_id)) {
            // Ends local, which halts the engine, with the order not sent as the reason.
            change.decisive_action = order.action;
            change.result = 0;
            finish(engine, index, Outcome::local, nullptr);
            return;
        }
        const std::uint64_t since = board_mark(engine.board);
        const auto exchange_start = Clock::now();
        CommandReport report = engine.exchange(order.command, change);
        const auto exchange_ms = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - exchange_start).count());
        change.orders.push_back(
            {order.action, std::move(report), Verified::not_applicable, exchange_ms, std::move(order_id)});
        const SentOrder& sent = change.orders.back();
        if (const Outcome failed = failure_of(sent.report); failed != Outcome::done) {
            record(engine, index, sent);
            finish(engine, index, failed, &sent);
            return;
        }
        if (order.action == Action::set_ip && engine.settings.verify) {
            progress.awaiting = true;
            progress.order_end = Clock::now();
            change.verify_window_ms = engine.settings.verify_ms;
            const auto deadline = progress.order_end + std::chrono::milliseconds(engine.settings.verify_ms);
            board_await(engine.board, change.change.uid, change.change.address, change.change.mask, since,
                        deadline, [&engine, index](bool seen) {
                            // Told under the lock: the listener's thread may call this,
                            // and once the lock is free the engine may be gone.
                            const std::lock_guard<std::mutex> guard(engine.lock);
                            engine.progress[index].seen = seen;
                            engine.ready.push_back(index);
                            engine.wake.notify_all();
                        });
            engine.wake.notify_all();  // idle workers take the new deadline
            return;
        }
        record(engine, index, sent);
        if (!sent.report.replied) {
            // Taken, but nothing can show whether it was applied.
            finish(engine, index, Outcome::no_answer, &sent);
            return;
        }
        ++progress.next;
    }
    finish(engine, index, Outcome::done, nullptr);
}

void run_worker(Engine& engine) {
    std::unique_lock<std::mutex> guard(engine.lock);
    for (;;) {
        std::size_t index = 0;
        if (!engine.ready.empty()) {
            index = engine.ready.front();
            engine.ready.pop_front();
        } else if (engine.next_pending < engine.pending.size() && !should_stop(engine)) {
            index = engine.pending[engine.next_pending++];
            engine.progress[index].start = Clock::now();
            ++engine.in_flight;
            const std::size_t count = engine.in_flight;
            guard.unlock();
            report_in_flight(engine, count);
            guard.lock();
        } else if (engine.in_flight == 0) {
            break;
        } else {
            // Idle workers end the verifications whose window has passed; a
            // stop arrives without a wake-up, so they look again now and then.
            guard.unlock();
            const bool aborted = engine.settings.abort && engine.settings.abort();
            const SteadyTime next = board_expire(engine.board, aborted ? SteadyTime::max() : Clock::now());
            guard.lock();
            if (engine.ready.empty()) {
                engine.wake.wait_until(guard, std::min(next, Clock::now() + IDLE_STEP));
            }
            continue;
        }
        guard.unlock();
        advance(engine, index);
        guard.lock();
    }
    guard.unlock();
    engine.wake.notify_all();
}

}  // namespace

void run_changes(std::vector<ChangeOutcome>& changes, const Exchanger& exchange, DeviceBoard& board,
                 const EngineSettings& settings, const EngineHooks& hooks) {
    Engine engine(changes, exchange, board, settings, hooks);
    engine.progress.resize(changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].outcome == Outcome::not_started) {
            engine.pending.push_back(i);
            engine.progress[i].orders = orders_of(changes[i].change);
        }
    }
    if (engine.pending.empty()) {
        return;
    }
    // The calling thread is one of the workers.
    const std::size_t wanted = std::clamp<std::size_t>(settings.jobs, 1, engine.pending.size());
    std::vector<std::thread> helpers;
    try {
        for (std::size_t i = 1; i < wanted; ++i) {
            helpers.emplace_back([&engine] { run_worker(engine); });
        }
    } catch (const std::system_error&) {
        // Fewer threads than asked for: those that started share the changes.
    }
    run_worker(engine);
    for (auto& helper : helpers) {
        helper.join();
    }
}

Exchanger core_exchanger(const std::vector<LocalInterface>& interfaces, bool share_port,
                         CommandDiagnostic diagnostic) {
    // By interface, not by address: one address may sit on two interfaces.
    std::vector<LocalAddress> every_address;
    for (const auto& interface : interfaces) {
        every_address.push_back({interface.address, interface.index});
    }
    // Every exchange of the process goes over the one hub of the command port.
    // Not yet on Windows: its loopback test loses exchanges under Wine, so
    // there each exchange keeps a socket of its own until a Windows PC shows why.
#ifdef _WIN32
    const std::shared_ptr<ExchangeHub> hub;
#else
    const CommandSettings defaults;
    const std::shared_ptr<ExchangeHub> hub = acquire_exchange_hub(defaults.local_port, defaults.peer);
#endif
    return [hub, interfaces, every_address, share_port, diagnostic](const ConfigCommand& order,
                                                                    const ChangeOutcome& change) {
        CommandSettings settings;
        settings.share_port = share_port;
        settings.tap = process_frame_tap();
        std::vector<LocalAddress> from = every_address;
        if (!change.local_ip.empty()) {
            const auto named =
                std::find_if(interfaces.begin(), interfaces.end(), [&change](const auto& entry) {
                    return entry.name == change.interface && entry.address == change.local_ip;
                });
            from = named != interfaces.end() ? std::vector<LocalAddress>{{named->address, named->index}}
                                             : with_interfaces({change.local_ip});
        }
        return hub ? hub_carry_and_wait(*hub, order, from, settings, diagnostic)
                   : carry_config_command(order, from, settings, diagnostic);
    };
}

}  // namespace devip::ctl
