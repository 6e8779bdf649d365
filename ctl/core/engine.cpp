#include "ctl/core/engine.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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

// The most workers the process's engine keeps: apply's largest --jobs, and room beside it.
constexpr std::size_t MAX_WORKERS = 2 * APPLY_MAX_JOBS;

struct Batch;

// One change from its submission to its end.
struct Job {
    Batch* batch = nullptr;
    std::size_t index = 0;  // in its batch
    std::uint64_t uid = 0;  // the device it holds from its start to its end
    ChangeOutcome change;
    std::vector<Order> orders;
    std::size_t next = 0;   // the next order to send
    bool prepared = false;  // the batch's prepare has run, and the orders are made
    bool awaiting = false;  // the last order's verification is under way
    bool seen = false;      // its verdict, once it came
    SteadyTime order_end;   // when the awaited order's exchange ended
    SteadyTime start;
};

// Changes submitted together: they share an exchanger, a board, settings,
// hooks, a limit of exchanges at once and a halt.
struct Batch {
    const Exchanger* exchange = nullptr;
    DeviceBoard* board = nullptr;
    EngineSettings settings;
    EngineHooks hooks;
    ChangeDone done;
    std::function<void()> finished;
    std::size_t jobs = 1;       // advances at once
    std::size_t advancing = 0;  // jobs a worker holds now
    std::size_t in_flight = 0;  // started and not ended
    std::size_t left = 0;       // not ended
    bool halted = false;        // local trouble, or a record not kept: no new change starts
    std::size_t expiring = 0;   // idle workers at its board and abort now (expire_waits)
    std::deque<Job*> pending;   // to start, in order
    std::deque<Job*> ready;     // verification ended
    std::vector<std::unique_ptr<Job>> owned;
};

}  // namespace

// The process's engine: a pool of workers that take the next step of any
// batch's change while that batch has an exchange slot free. Workers leave
// when no batch is left, and come again with the next one.
struct ChangeEngine {
    std::mutex lock;
    // Wakes one idle worker per step that became takeable: waking them all
    // for each would send every idle worker round, a cost that grows with
    // their number and that the hub's and the devices' threads pay for.
    std::condition_variable wake;
    std::uint64_t stirred = 0;           // bumped as a step becomes takeable: no wake-up is missed
    std::condition_variable board_free;  // a batch's last change waits for its board
    std::list<std::shared_ptr<Batch>> batches;
    std::vector<std::thread> workers;
    std::size_t live = 0;                    // workers still in their loop
    std::vector<std::thread::id> left_loop;  // workers that left it, to be joined
    // UIDs with a change in flight, in any batch: a device takes one change at a
    // time, or two changes' orders interleave and one's verification is judged
    // by the other's announcement.
    std::set<std::uint64_t> busy;
    std::mutex hook_lock;  // hooks one call at a time; taken before `lock` when both are held

    // At the process's end no batch is left, so every worker has left or is leaving its loop.
    ~ChangeEngine() {
        wake.notify_all();
        for (auto& worker : workers) {
            worker.join();
        }
    }
};

namespace {

ChangeEngine& process_engine() {
    static ChangeEngine engine;
    return engine;
}

// Asked without the engine's lock: a stop check may take its time.
bool stop_asked_of(const Batch& batch) { return batch.settings.stop && batch.settings.stop(); }

// Read under the hook lock, not where it changed: reports then come in the
// count's order, so the last one told is the count now. Called without the
// engine's lock (the hook lock is taken first).
void report_in_flight(ChangeEngine& engine, Batch& batch) {
    if (!batch.hooks.in_flight) {
        return;
    }
    const std::lock_guard<std::mutex> hooks(engine.hook_lock);
    std::size_t count = 0;
    {
        const std::lock_guard<std::mutex> guard(engine.lock);
        count = batch.in_flight;
    }
    batch.hooks.in_flight(count);
}

// Tells the batch's caller that one of its changes ended; once every change
// has been told, the batch ends, once no idle worker is at its board: its
// caller may free the board and its changes then. A change is counted only
// after it was told, so no telling comes after the batch has finished.
// Called with the engine's lock held; unlocks it to call out.
void job_ended(ChangeEngine& engine, std::unique_lock<std::mutex>& guard, Job& job,
               const std::shared_ptr<Batch>& batch) {
    guard.unlock();
    if (batch->done) {
        const std::lock_guard<std::mutex> hooks(engine.hook_lock);
        batch->done(job.index, job.change);
    }
    guard.lock();
    if (--batch->left != 0) {
        return;
    }
    engine.batches.remove(batch);
    engine.board_free.wait(guard, [&batch] { return batch->expiring == 0; });
    if (batch->finished) {
        guard.unlock();
        batch->finished();
        guard.lock();
    }
}

// Ends the job's change with `outcome`, decided by `order` when there is one.
// Called without the engine's lock.
void finish(ChangeEngine& engine, Job& job, Outcome outcome, const SentOrder* order) {
    Batch& batch = *job.batch;
    ChangeOutcome& change = job.change;
    change.outcome = outcome;
    if (order != nullptr) {
        change.result = order->report.result;
        change.decisive_action = order->action;
    }
    change.elapsed_ms = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - job.start).count());
    if (batch.hooks.change_done) {
        const std::lock_guard<std::mutex> guard(engine.hook_lock);
        batch.hooks.change_done(change);
    }
    {
        const std::lock_guard<std::mutex> guard(engine.lock);
        if (outcome == Outcome::local) {
            batch.halted = true;
        }
        --batch.in_flight;
        engine.busy.erase(job.uid);
        ++engine.stirred;  // a change of its device, or the rest of a halted batch
    }
    engine.wake.notify_one();
    report_in_flight(engine, batch);
}

// Records a finished order. A record that cannot be kept (the log is full or
// gone) stops new changes of the batch from starting: orders are not sent unrecorded.
void record(ChangeEngine& engine, Job& job, const SentOrder& order) {
    Batch& batch = *job.batch;
    if (!batch.hooks.order_done) {
        return;
    }
    int kept = 0;
    {
        const std::lock_guard<std::mutex> guard(engine.hook_lock);
        kept = batch.hooks.order_done(job.change, order);
    }
    if (kept != 0) {
        job.change.log_failed = true;
        const std::lock_guard<std::mutex> guard(engine.lock);
        batch.halted = true;
    }
}

// Records that an order is about to go out. False when that record cannot be
// kept: the order must not go out unrecorded.
bool announce(ChangeEngine& engine, Job& job, Action action, std::string& order_id) {
    const EngineHooks& hooks = job.batch->hooks;
    if (!hooks.order_sending) {
        return true;
    }
    const std::lock_guard<std::mutex> guard(engine.hook_lock);
    if (hooks.order_sending(job.change, action, order_id) == 0) {
        return true;
    }
    job.change.log_failed = true;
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
// Returns true when the change ended.
bool advance(ChangeEngine& engine, Job& job) {
    Batch& batch = *job.batch;
    ChangeOutcome& change = job.change;
    if (job.awaiting) {
        job.awaiting = false;
        SentOrder& order = change.orders.back();
        order.verified = job.seen ? Verified::yes : Verified::no;
        change.verified = order.verified;
        change.verify_ms = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - job.order_end).count());
        record(engine, job, order);
        if (!job.seen) {
            // Seen neither taken nor applied: a lost reply stays unsettled.
            finish(engine, job, order.report.replied ? Outcome::not_verified : Outcome::no_answer, &order);
            return true;
        }
        change.reply_lost = change.reply_lost || !order.report.replied;
        if (!order.report.replied) {
            change.result = order.report.result;
            change.decisive_action = order.action;
        }
        ++job.next;
    }
    if (!job.prepared) {
        job.prepared = true;
        if (batch.settings.prepare && !batch.settings.prepare(change)) {
            finish(engine, job, change.outcome, nullptr);
            return true;
        }
        job.orders = orders_of(change.change);
    }
    while (job.next < job.orders.size()) {
        const Order& order = job.orders[job.next];
        std::string order_id;
        if (!announce(engine, job, order.action, order_id)) {
            // Ends local, which halts the batch, with the order not sent as the reason.
            change.decisive_action = order.action;
            change.result = 0;
            finish(engine, job, Outcome::local, nullptr);
            return true;
        }
        const std::uint64_t since = board_mark(*batch.board);
        const auto exchange_start = Clock::now();
        CommandReport report = (*batch.exchange)(order.command, change);
        const auto exchange_ms = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - exchange_start).count());
        change.orders.push_back(
            {order.action, std::move(report), Verified::not_applicable, exchange_ms, std::move(order_id)});
        const SentOrder& sent = change.orders.back();
        if (const Outcome failed = failure_of(sent.report); failed != Outcome::done) {
            record(engine, job, sent);
            finish(engine, job, failed, &sent);
            return true;
        }
        if (order.action == Action::set_ip && batch.settings.verify) {
            job.awaiting = true;
            job.order_end = Clock::now();
            change.verify_window_ms = batch.settings.verify_ms;
            const auto deadline = job.order_end + std::chrono::milliseconds(batch.settings.verify_ms);
            board_await(*batch.board, change.change.uid, change.change.address, change.change.mask, since,
                        deadline, [&engine, &job](bool seen) {
                            // Told under the lock: the listener's thread may call this,
                            // and once the lock is free the job may move on.
                            const std::lock_guard<std::mutex> guard(engine.lock);
                            job.seen = seen;
                            job.batch->ready.push_back(&job);
                            ++engine.stirred;
                            engine.wake.notify_one();
                        });
            {
                const std::lock_guard<std::mutex> guard(engine.lock);
                ++engine.stirred;
            }
            // Every idle worker takes the new deadline: one woken alone may
            // take a job instead. Once per verified change, not per step.
            engine.wake.notify_all();
            return false;
        }
        record(engine, job, sent);
        if (!sent.report.replied) {
            // Taken, but nothing can show whether it was applied.
            finish(engine, job, Outcome::no_answer, &sent);
            return true;
        }
        ++job.next;
    }
    finish(engine, job, Outcome::done, nullptr);
    return true;
}

bool lane_full(const Batch& batch) {
    return batch.settings.lane && batch.settings.lane->advancing >= batch.settings.lane->jobs;
}

void take_slot(Batch& batch) {
    ++batch.advancing;
    if (batch.settings.lane) {
        ++batch.settings.lane->advancing;
    }
}

// The first of the batch's pending jobs whose device has no change in
// flight; pending.end() when every one waits for its device.
std::deque<Job*>::iterator free_job(ChangeEngine& engine, Batch& batch) {
    return std::find_if(batch.pending.begin(), batch.pending.end(),
                        [&engine](const Job* job) { return engine.busy.count(job->change.change.uid) == 0; });
}

// The next job a worker may take, from a batch with a slot free: one back
// from its verification first, then one to start whose device is free (a
// later one of the batch when the first waits for its device); the slot is
// counted taken and the device held. A batch that must not start more ends
// its pending changes not started. Called with the lock held; after any
// unlock the batches are looked at afresh, since others may have come and gone.
Job* take_job(ChangeEngine& engine, std::unique_lock<std::mutex>& guard, std::shared_ptr<Batch>& from) {
    std::set<const Batch*> waiting;  // every pending job waits for its device
    for (;;) {
        std::shared_ptr<Batch> starting;
        for (const auto& batch : engine.batches) {
            if (batch->advancing >= batch->jobs || lane_full(*batch)) {
                continue;
            }
            if (!batch->ready.empty()) {
                Job* job = batch->ready.front();
                batch->ready.pop_front();
                take_slot(*batch);
                from = batch;
                return job;
            }
            if (!batch->pending.empty() && waiting.count(batch.get()) == 0) {
                starting = batch;
                break;
            }
        }
        if (!starting) {
            return nullptr;
        }
        // Halted ends them at once; a stop is asked only when one could start.
        bool stop = starting->halted;
        if (!stop && free_job(engine, *starting) == starting->pending.end()) {
            waiting.insert(starting.get());
            continue;
        }
        if (!stop) {
            guard.unlock();
            stop = stop_asked_of(*starting);
            guard.lock();
            waiting.clear();  // a device may have come free meanwhile
        }
        if (starting->pending.empty() || starting->advancing >= starting->jobs || lane_full(*starting)) {
            continue;  // taken meanwhile
        }
        if (stop) {
            // Local trouble leaves the rest not started; a stop ends them stopped.
            const Outcome left = starting->halted ? Outcome::not_started : Outcome::stopped;
            while (!starting->pending.empty()) {
                Job* job = starting->pending.front();
                starting->pending.pop_front();
                job->change.outcome = left;
                job_ended(engine, guard, *job, starting);
            }
            waiting.clear();
            continue;
        }
        const auto free = free_job(engine, *starting);
        if (free == starting->pending.end()) {
            continue;  // its device was taken meanwhile
        }
        Job* job = *free;
        starting->pending.erase(free);
        job->uid = job->change.change.uid;
        engine.busy.insert(job->uid);
        job->start = Clock::now();
        take_slot(*starting);
        ++starting->in_flight;
        from = starting;
        guard.unlock();
        report_in_flight(engine, *starting);
        guard.lock();
        return job;
    }
}

// Ends the verifications whose window has passed, on every batch's board.
// Returns the earliest deadline left. Called without the lock.
// A batch aborted (a second Ctrl-C in Python) ends every wait on its board at once.
SteadyTime expire_waits(ChangeEngine& engine) {
    std::vector<std::shared_ptr<Batch>> batches;
    {
        const std::lock_guard<std::mutex> guard(engine.lock);
        for (const auto& batch : engine.batches) {
            ++batch->expiring;
            batches.push_back(batch);
        }
    }
    SteadyTime next = SteadyTime::max();
    for (const auto& batch : batches) {
        const bool aborted = batch->settings.abort && batch->settings.abort();
        next = std::min(next, board_expire(*batch->board, aborted ? SteadyTime::max() : Clock::now()));
    }
    bool ending = false;
    {
        const std::lock_guard<std::mutex> guard(engine.lock);
        for (const auto& batch : batches) {
            --batch->expiring;
            ending = ending || batch->left == 0;
        }
    }
    if (ending) {
        engine.board_free.notify_all();  // its last change waits for the board to be free
    }
    return next;
}

void run_worker(ChangeEngine& engine) {
    std::unique_lock<std::mutex> guard(engine.lock);
    for (;;) {
        std::shared_ptr<Batch> batch;
        Job* job = take_job(engine, guard, batch);
        if (job == nullptr) {
            if (engine.batches.empty()) {
                break;
            }
            // Idle workers end the verifications whose window has passed; a
            // stop arrives without a wake-up, so they look again now and then.
            const std::uint64_t seen = engine.stirred;
            guard.unlock();
            const SteadyTime next = expire_waits(engine);
            guard.lock();
            engine.wake.wait_until(guard, std::min(next, Clock::now() + IDLE_STEP),
                                   [&engine, seen] { return engine.stirred != seen; });
            continue;
        }
        guard.unlock();
        const bool ended = advance(engine, *job);
        guard.lock();
        --batch->advancing;
        if (batch->settings.lane) {
            --batch->settings.lane->advancing;
        }
        if (ended) {
            job_ended(engine, guard, *job, batch);
        }
        ++engine.stirred;  // a slot of the batch is free
        if (engine.batches.empty()) {
            engine.wake.notify_all();  // the idle ones leave now, not at their next look
        } else {
            engine.wake.notify_one();
        }
    }
    --engine.live;
    engine.left_loop.push_back(std::this_thread::get_id());
}

// Enough workers for every batch's slots, within the bound; those that left
// their loop are joined first (each has, or is about to return), so their
// threads do not pile up while batches keep coming. Called with the lock held.
void add_workers(ChangeEngine& engine) {
    for (const std::thread::id id : engine.left_loop) {
        const auto worker = std::find_if(engine.workers.begin(), engine.workers.end(),
                                         [id](const std::thread& thread) { return thread.get_id() == id; });
        if (worker != engine.workers.end()) {
            worker->join();
            engine.workers.erase(worker);
        }
    }
    engine.left_loop.clear();
    // A lane's batches together want no more than the lane allows.
    std::size_t wanted = 0;
    std::map<const EngineLane*, std::size_t> lanes;
    for (const auto& batch : engine.batches) {
        if (const EngineLane* lane = batch->settings.lane.get(); lane != nullptr) {
            lanes[lane] = std::min(lane->jobs, lanes[lane] + batch->jobs);
        } else {
            wanted += batch->jobs;
        }
    }
    for (const auto& [lane, jobs] : lanes) {
        wanted += jobs;
    }
    wanted = std::min(wanted, MAX_WORKERS);
    try {
        while (engine.live < wanted) {
            engine.workers.emplace_back([&engine] { run_worker(engine); });
            ++engine.live;
        }
    } catch (const std::system_error&) {
        // Fewer threads than asked for: those that started share the changes.
    }
}

}  // namespace

void submit_changes(std::vector<ChangeOutcome> changes, const Exchanger& exchange, DeviceBoard& board,
                    const EngineSettings& settings, const EngineHooks& hooks, ChangeDone done,
                    std::function<void()> finished) {
    auto batch = std::make_shared<Batch>();
    batch->exchange = &exchange;
    batch->board = &board;
    batch->settings = settings;
    batch->hooks = hooks;
    batch->done = std::move(done);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].outcome != Outcome::not_started) {
            continue;
        }
        auto job = std::make_unique<Job>();
        job->batch = batch.get();
        job->index = i;
        job->change = std::move(changes[i]);
        batch->pending.push_back(job.get());
        batch->owned.push_back(std::move(job));
    }
    if (batch->pending.empty()) {
        if (finished) {
            finished();
        }
        return;
    }
    batch->left = batch->pending.size();
    batch->jobs = std::clamp<std::size_t>(settings.jobs, 1, batch->pending.size());
    batch->finished = std::move(finished);
    ChangeEngine& engine = process_engine();
    bool carried = true;
    {
        const std::lock_guard<std::mutex> guard(engine.lock);
        engine.batches.push_back(batch);
        add_workers(engine);
        ++engine.stirred;
        if (engine.live == 0) {
            engine.batches.remove(batch);  // no thread could start
            carried = false;
        }
    }
    if (!carried) {
        // Nothing would carry them out: each ends local, unsent, rather than wait for ever.
        for (const auto& job : batch->owned) {
            job->change.outcome = Outcome::local;
            if (batch->done) {
                const std::lock_guard<std::mutex> hooks(engine.hook_lock);
                batch->done(job->index, job->change);
            }
        }
        if (batch->finished) {
            batch->finished();
        }
        return;
    }
    engine.wake.notify_all();
}

void run_changes(std::vector<ChangeOutcome>& changes, const Exchanger& exchange, DeviceBoard& board,
                 const EngineSettings& settings, const EngineHooks& hooks) {
    std::mutex lock;
    std::condition_variable ended;
    bool all_ended = false;
    submit_changes(
        changes, exchange, board, settings, hooks,
        [&changes](std::size_t index, const ChangeOutcome& change) { changes[index] = change; },
        [&] {
            const std::lock_guard<std::mutex> guard(lock);
            all_ended = true;
            ended.notify_all();
        });
    std::unique_lock<std::mutex> guard(lock);
    ended.wait(guard, [&all_ended] { return all_ended; });
}

std::size_t engine_threads() {
    ChangeEngine& engine = process_engine();
    const std::lock_guard<std::mutex> guard(engine.lock);
    return engine.workers.size();
}

Exchanger core_exchanger(const std::vector<LocalInterface>& interfaces, CommandDiagnostic diagnostic) {
    // By interface, not by address: one address may sit on two interfaces.
    std::vector<LocalAddress> every_address;
    for (const auto& interface : interfaces) {
        every_address.push_back({interface.address, interface.index});
    }
    // Every exchange of the process goes over the one hub of the command port.
    const CommandSettings defaults;
    const std::shared_ptr<ExchangeHub> hub = acquire_exchange_hub(defaults.local_port, defaults.peer);
    return [hub, interfaces, every_address, diagnostic](const ConfigCommand& order,
                                                        const ChangeOutcome& change) {
        CommandSettings settings;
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
        return hub_carry_and_wait(*hub, order, from, settings, diagnostic);
    };
}

}  // namespace devip::ctl
