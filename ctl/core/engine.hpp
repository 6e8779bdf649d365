#pragma once

// The change engine: every front end's changes go through here, in the
// process's one engine. Changes come in batches (a command's change, apply's
// plan, each of serve's jobs, each Python call); each change becomes its
// orders (orders_of), sent one after the other through the batch's
// exchanger, up to the batch's `jobs` exchanges at once; the order that
// carries an address is verified in the announcements that the batch's board
// collects, per UID, without holding a job: a slot is free as soon as its
// exchange ends. A device takes one change at a time across every batch of
// the process: a change whose UID has one in flight waits, and a later one of
// its batch goes first. A stop lets the batch's changes in flight finish and
// leaves the rest not started (one waiting for its device ends once it could
// start); local trouble, or a record not kept, halts its batch alone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ctl/core/board.hpp"
#include "ctl/core/change.hpp"

namespace devip::ctl {

// Sends one order of `change` (towards its interface and local address, or
// through every interface when those are empty) and reports it: the core's
// command, or a fake in tests.
using Exchanger = std::function<CommandReport(const ConfigCommand& order, const ChangeOutcome& change)>;

// A bound on changes advancing at once shared by several batches (all of
// serve's jobs, one batch each): `jobs` at most, across them. The engine
// keeps `advancing`, under its own lock.
struct EngineLane {
    std::size_t jobs = 1;
    std::size_t advancing = 0;
};

struct EngineSettings {
    std::size_t jobs = APPLY_JOBS;
    bool verify = true;
    std::uint32_t verify_ms = VERIFY_WINDOW_MS;
    std::function<bool()> stop;  // asked before each new change; empty: never
    // Asked while verifications wait (a second Ctrl-C in Python): once true, every
    // wait on the board ends at once, unseen. Only for a board of the run's own.
    std::function<bool()> abort;
    std::shared_ptr<EngineLane> lane;  // none: the batch's own `jobs` alone bound it
    // Called on the engine's worker as each change starts, before its orders
    // are made of it: finding its target on the board, say, which may wait.
    // Returns true to carry the change out; false when it ended there, with
    // its outcome set (not_started when it was refused). Empty: every change is ready.
    std::function<bool(ChangeOutcome& change)> prepare;
};

// Told what happens, from the engine's threads, one call at a time.
struct EngineHooks {
    // Order `action` of `change` is about to go out; `order_id` names it for
    // order_done. Returns 0, or non-zero when it could not be recorded: then
    // it is not sent, its change ends local and no new change starts.
    std::function<int(const ChangeOutcome& change, Action action, std::string& order_id)> order_sending;
    // An order's outcome is known (its verification included). Returns 0, or
    // non-zero when it could not be recorded: then no new change starts.
    std::function<int(const ChangeOutcome& change, const SentOrder& order)> order_done;
    std::function<void(const ChangeOutcome& change)> change_done;
    std::function<void(std::size_t in_flight)> in_flight;  // changes started and not ended
};

// Carries out every change in `changes` that is still not_started, filled
// with its target (the change, the route, the settings before), as one batch.
// Returns when all have ended or, after a stop, when those in flight have.
void run_changes(std::vector<ChangeOutcome>& changes, const Exchanger& exchange, DeviceBoard& board,
                 const EngineSettings& settings, const EngineHooks& hooks);

// Told as each change of a batch ends, with its index in the batch, from
// the engine's threads, one call at a time.
using ChangeDone = std::function<void(std::size_t index, const ChangeOutcome& change)>;

// Submits the changes of `changes` that are not_started as one batch and
// returns at once; `done` is told of each as it ends, then `finished` once,
// when the whole batch has. `exchange` and `board` must outlive the batch.
void submit_changes(std::vector<ChangeOutcome> changes, const Exchanger& exchange, DeviceBoard& board,
                    const EngineSettings& settings, const EngineHooks& hooks, ChangeDone done,
                    std::function<void()> finished);

// Threads the process's engine holds now, running or left and not yet
// joined: bounded by the changes at once, however many batches came and went.
std::size_t engine_threads();

// The core's configuration command as an exchanger, over the process's hub
// of the command port: from the change's interface, or from each of
// `interfaces` when it has none; diagnostics go to `diagnostic`.
Exchanger core_exchanger(const std::vector<LocalInterface>& interfaces, CommandDiagnostic diagnostic);

}  // namespace devip::ctl
