// The change engine in process: a scripted exchanger stands for the devices'
// replies, and the test feeds the announcement board by hand, so every
// outcome class, the verification of a lost reply, a stop with changes in
// flight and the job slots can be checked without a network.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "ctl/core/engine.hpp"
#include "support/test_support.hpp"

namespace devip::ctl {
namespace {

constexpr std::uint32_t VERIFY_MS = 300 * testing::TIME_SCALE;

CommandReport taken(int result = 0) {
    CommandReport report;
    report.result = result;
    report.delivered = result != 10065;
    report.replied = result != 10065 && result != 10076;
    report.status = static_cast<std::int8_t>(result == 0 || !report.replied ? 0 : result - 10063);
    report.local_address = report.delivered ? "198.51.100.1" : "";
    return report;
}

// One device's scripted behaviour.
struct Script {
    CommandReport report = taken();
    bool announces = true;  // announces an address once it takes it
    std::uint32_t announce_after_ms = 0;
};

// A fleet of fake devices behind the exchanger; it logs every order it gets.
struct Fleet {
    DeviceBoard board;
    std::map<std::uint64_t, Script> scripts;
    std::mutex lock;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> received;  // uid, command code
    std::vector<std::thread> announcers;
    std::atomic<int> exchanging{0};
    std::atomic<int> most_exchanging{0};

    ~Fleet() {
        for (auto& announcer : announcers) {
            announcer.join();
        }
    }

    void announce(std::uint64_t uid, const Ipv4Bytes& address, const Ipv4Bytes& mask) {
        board_take(board, {{uid, address, mask, 0, 0}}, {});
    }

    Exchanger exchanger() {
        return [this](const ConfigCommand& order, const ChangeOutcome& change) {
            const int now = ++exchanging;
            for (int most = most_exchanging;
                 now > most && !most_exchanging.compare_exchange_weak(most, now);) {
            }
            ConfigFields fields;
            decode_config_command({order.bytes.begin(), order.bytes.end()}, fields);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a stop comes well inside it
            Script script;
            {
                const std::lock_guard<std::mutex> guard(lock);
                received.emplace_back(fields.device_uid, fields.code);
                script = scripts[fields.device_uid];
            }
            const bool applied =
                script.report.delivered && (!script.report.replied || script.report.status == 0);
            if (applied && script.announces && fields.code == CMD_SET_IP) {
                if (script.announce_after_ms == 0) {
                    announce(fields.device_uid, fields.address, fields.mask);
                } else {
                    const std::lock_guard<std::mutex> guard(lock);
                    announcers.emplace_back([this, fields, after = script.announce_after_ms] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(after));
                        announce(fields.device_uid, fields.address, fields.mask);
                    });
                }
            }
            (void)change;
            --exchanging;
            return script.report;
        };
    }
};

ChangeOutcome set_ip_change(std::uint64_t uid, DhcpWish dhcp = DhcpWish::keep) {
    ChangeOutcome change;
    change.change.uid = uid;
    change.change.has_address = true;
    change.change.address = {198, 18, 5, static_cast<std::uint8_t>(uid)};
    change.change.mask = {255, 255, 0, 0};
    change.change.dhcp = dhcp;
    return change;
}

// Settings that verify, with nothing else asked of the engine.
EngineSettings verifying(std::size_t jobs) {
    EngineSettings settings;
    settings.jobs = jobs;
    settings.verify = true;
    settings.verify_ms = VERIFY_MS;
    return settings;
}

EngineSettings unverified(std::size_t jobs) {
    EngineSettings settings = verifying(jobs);
    settings.verify = false;
    return settings;
}

// Address changes of UIDs 1 to `count`.
std::vector<ChangeOutcome> set_ip_changes(std::uint64_t count) {
    std::vector<ChangeOutcome> changes;
    for (std::uint64_t uid = 1; uid <= count; ++uid) {
        changes.push_back(set_ip_change(uid));
    }
    return changes;
}

struct Record {
    std::vector<std::string> log;  // "uid action result verified", one per order recorded
    std::vector<std::uint64_t> ended;
};

Record run(Fleet& fleet, std::vector<ChangeOutcome>& changes, EngineSettings settings) {
    Record seen;
    EngineHooks hooks;
    hooks.order_done = [&seen](const ChangeOutcome& change, const SentOrder& order) {
        seen.log.push_back(std::to_string(change.change.uid) + " " + action_name(order.action) + " " +
                           std::to_string(order.report.result) + " " +
                           (order.verified == Verified::yes  ? "yes"
                            : order.verified == Verified::no ? "no"
                                                             : "-"));
        return 0;
    };
    hooks.change_done = [&seen](const ChangeOutcome& change) { seen.ended.push_back(change.change.uid); };
    run_changes(changes, fleet.exchanger(), fleet.board, settings, hooks);
    return seen;
}

TEST(CtlEngine, EachReplyEndsInItsClass) {
    struct Case {
        const char* what;
        Script script;
        DhcpWish dhcp;
        Outcome outcome;
        int result;
        bool reply_lost;
        std::vector<std::string> log;
    };
    Script lost_seen{taken(10076), true, 0};
    Script lost_unseen{taken(10076), false, 0};
    Script late{taken(), true, 60};
    CommandReport held = taken(10065);
    held.local_failure = LocalFailure::port_held;
    const Case cases[] = {
        {"verified", {}, DhcpWish::keep, Outcome::done, 0, false, {"1 set-ip 0 yes"}},
        {"announced a little later", late, DhcpWish::keep, Outcome::done, 0, false, {"1 set-ip 0 yes"}},
        {"reply lost, change seen",
         lost_seen,
         DhcpWish::keep,
         Outcome::done,
         10076,
         true,
         {"1 set-ip 10076 yes"}},
        {"reply lost, change unseen",
         lost_unseen,
         DhcpWish::keep,
         Outcome::no_answer,
         10076,
         false,
         {"1 set-ip 10076 no"}},
        {"confirmed, never announced",
         {taken(), false, 0},
         DhcpWish::keep,
         Outcome::not_verified,
         0,
         false,
         {"1 set-ip 0 no"}},
        {"refused: nothing after it",
         {taken(10066), true, 0},
         DhcpWish::off,
         Outcome::refused,
         10066,
         false,
         {"1 dhcp-off 10066 -"}},
        {"not delivered",
         {taken(10065), true, 0},
         DhcpWish::keep,
         Outcome::no_answer,
         10065,
         false,
         {"1 set-ip 10065 -"}},
        {"port held", {held, true, 0}, DhcpWish::keep, Outcome::local, 10065, false, {"1 set-ip 10065 -"}},
        {"dhcp off, address, dhcp kept off",
         {},
         DhcpWish::off,
         Outcome::done,
         0,
         false,
         {"1 dhcp-off 0 -", "1 set-ip 0 yes"}},
        {"address verified before DHCP goes on",
         {},
         DhcpWish::on,
         Outcome::done,
         0,
         false,
         {"1 set-ip 0 yes", "1 dhcp-on 0 -"}},
    };
    for (const auto& test : cases) {
        Fleet fleet;
        fleet.scripts[1] = test.script;
        std::vector<ChangeOutcome> changes = {set_ip_change(1, test.dhcp)};
        const Record seen = run(fleet, changes, verifying(1));
        EXPECT_EQ(changes[0].outcome, test.outcome) << test.what;
        EXPECT_EQ(changes[0].result, test.result) << test.what;
        EXPECT_EQ(changes[0].reply_lost, test.reply_lost) << test.what;
        EXPECT_EQ(seen.log, test.log) << test.what;
        EXPECT_EQ(seen.ended, std::vector<std::uint64_t>{1}) << test.what;
    }
}

TEST(CtlEngine, AnAnnouncementBeforeTheOrderDoesNotVerifyIt) {
    Fleet fleet;
    fleet.scripts[1] = {taken(), false, 0};
    std::vector<ChangeOutcome> changes = {set_ip_change(1)};
    // Already announcing the new address before the order: only a later announcement counts.
    fleet.announce(1, changes[0].change.address, changes[0].change.mask);
    run(fleet, changes, verifying(1));
    EXPECT_EQ(changes[0].outcome, Outcome::not_verified);
}

TEST(CtlEngine, VerificationHoldsNoJobSlot) {
    Fleet fleet;
    std::vector<ChangeOutcome> changes;
    for (std::uint64_t uid = 1; uid <= 4; ++uid) {
        fleet.scripts[uid] = {taken(), true, 150 * testing::TIME_SCALE};
        changes.push_back(set_ip_change(uid));
    }
    // One job: the four exchanges follow each other while the verifications wait side by side.
    const auto start = std::chrono::steady_clock::now();
    run(fleet, changes,
        {.jobs = 1,
         .verify = true,
         .verify_ms = 2000 * testing::TIME_SCALE,
         .stop = {},
         .abort = {},
         .lane = {},
         .prepare = {}});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    for (const auto& change : changes) {
        EXPECT_EQ(change.outcome, Outcome::done);
    }
    EXPECT_EQ(fleet.most_exchanging, 1);
    // Held slots would take four announcement delays in a row.
    EXPECT_LT(elapsed, std::chrono::milliseconds(4 * 150 * testing::TIME_SCALE));
}

TEST(CtlEngine, AStopFinishesWhatIsInFlightAndStartsNothing) {
    Fleet fleet;
    std::vector<ChangeOutcome> changes;
    for (std::uint64_t uid = 1; uid <= 8; ++uid) {
        fleet.scripts[uid] = {taken(), true, 100 * testing::TIME_SCALE};
        changes.push_back(set_ip_change(uid, DhcpWish::on));
    }
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> most{0};
    EngineHooks hooks;
    std::size_t logged = 0;
    hooks.order_done = [&logged](const ChangeOutcome&, const SentOrder&) {
        ++logged;
        return 0;
    };
    hooks.in_flight = [&](std::size_t count) {
        most = std::max<std::size_t>(most, count);
        if (count == 2) {
            stop = true;  // a stop while two changes are in flight
        }
    };
    run_changes(changes, fleet.exchanger(), fleet.board,
                {.jobs = 2,
                 .verify = true,
                 .verify_ms = 2000 * testing::TIME_SCALE,
                 .stop = [&stop] { return stop.load(); },
                 .abort = {},
                 .lane = {},
                 .prepare = {}},
                hooks);
    std::size_t done = 0;
    std::size_t stopped = 0;
    for (const auto& change : changes) {
        done += change.outcome == Outcome::done ? 1 : 0;
        stopped += change.outcome == Outcome::stopped ? 1 : 0;
        EXPECT_TRUE(change.outcome == Outcome::done || change.outcome == Outcome::stopped);
        if (change.outcome == Outcome::stopped) {
            EXPECT_TRUE(change.orders.empty());
        }
    }
    EXPECT_EQ(done, 2U);
    EXPECT_EQ(stopped, 6U);
    // Each change in flight ran to its end: the address and DHCP on, each logged once.
    EXPECT_EQ(logged, 4U);
    EXPECT_EQ(fleet.received.size(), 4U);
}

TEST(CtlEngine, AnAbortEndsTheVerificationUnderWay) {
    Fleet fleet;
    fleet.scripts[1] = {taken(), false, 0};  // confirms, never announces
    std::vector<ChangeOutcome> changes = {set_ip_change(1)};
    const auto start = std::chrono::steady_clock::now();
    const auto aborted = [start] {
        return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200);
    };
    const Record seen = run(fleet, changes,
                            {.jobs = 1,
                             .verify = true,
                             .verify_ms = 600000,
                             .stop = {},
                             .abort = aborted,
                             .lane = {},
                             .prepare = {}});
    // Ended long before its ten-minute window, unseen, and recorded as such.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(changes[0].outcome, Outcome::not_verified);
    EXPECT_EQ(seen.log, std::vector<std::string>{"1 set-ip 0 no"});
}

TEST(CtlEngine, LocalTroubleStopsTheRest) {
    Fleet fleet;
    CommandReport held = taken(10065);
    held.local_failure = LocalFailure::port_held;
    std::vector<ChangeOutcome> changes;
    for (std::uint64_t uid = 1; uid <= 5; ++uid) {
        fleet.scripts[uid] = {held, false, 0};
        changes.push_back(set_ip_change(uid));
    }
    run(fleet, changes, verifying(1));
    EXPECT_EQ(changes[0].outcome, Outcome::local);
    for (std::size_t i = 1; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].outcome, Outcome::not_started) << i;
    }
    EXPECT_EQ(fleet.received.size(), 1U);
}

// The process's one engine runs batches side by side (threads of one
// program, serve's jobs): each keeps its own halt, so local trouble in one
// leaves the other's changes to run.
TEST(CtlEngine, BatchesSideBySideKeepTheirOwnHalt) {
    Fleet fleet;
    CommandReport held = taken(10065);
    held.local_failure = LocalFailure::port_held;
    std::vector<ChangeOutcome> troubled;
    std::vector<ChangeOutcome> sound;
    for (std::uint64_t uid = 1; uid <= 4; ++uid) {
        fleet.scripts[uid] = {held, false, 0};
        troubled.push_back(set_ip_change(uid));
        fleet.scripts[100 + uid] = {taken(), true, 50 * testing::TIME_SCALE};
        sound.push_back(set_ip_change(100 + uid));
    }
    const EngineSettings settings = verifying(1);
    const Exchanger exchange = fleet.exchanger();
    std::thread beside([&] { run_changes(sound, exchange, fleet.board, settings, {}); });
    run_changes(troubled, exchange, fleet.board, settings, {});
    beside.join();
    EXPECT_EQ(troubled[0].outcome, Outcome::local);
    for (std::size_t i = 1; i < troubled.size(); ++i) {
        EXPECT_EQ(troubled[i].outcome, Outcome::not_started) << i;
    }
    for (const auto& change : sound) {
        EXPECT_EQ(change.outcome, Outcome::done) << change.change.uid;
    }
}

// Batches on one lane never advance more changes at once than the lane
// allows, whatever their own jobs; a batch's prepare decides, as each change
// starts, what it sends, or ends it there unsent.
TEST(CtlEngine, ALaneBoundsItsBatchesTogetherAndPrepareShapesEachChange) {
    Fleet fleet;
    auto lane = std::make_shared<EngineLane>();
    lane->jobs = 2;
    EngineSettings settings{.jobs = 8,
                            .verify = false,
                            .verify_ms = VERIFY_MS,
                            .stop = {},
                            .abort = {},
                            .lane = lane,
                            .prepare = {}};
    std::atomic<int> prepared{0};
    settings.prepare = [&prepared](ChangeOutcome& change) {
        ++prepared;
        if (change.change.uid % 5 == 0) {
            change.outcome = Outcome::not_found;
            return false;
        }
        change.change.address = {198, 18, 9, static_cast<std::uint8_t>(change.change.uid)};
        return true;
    };
    std::vector<std::vector<ChangeOutcome>> batches(3);
    for (std::uint64_t uid = 1; uid <= 12; ++uid) {
        batches[uid % 3].push_back(set_ip_change(uid));
    }
    const Exchanger exchange = fleet.exchanger();
    std::vector<std::thread> side;
    for (auto& batch : batches) {
        side.emplace_back([&] { run_changes(batch, exchange, fleet.board, settings, {}); });
    }
    for (auto& thread : side) {
        thread.join();
    }
    EXPECT_EQ(prepared, 12);
    EXPECT_LE(fleet.most_exchanging, 2);
    EXPECT_EQ(fleet.received.size(), 10U);  // 5 and 10 ended in their prepare
    for (const auto& batch : batches) {
        for (const auto& change : batch) {
            EXPECT_EQ(change.outcome, change.change.uid % 5 == 0 ? Outcome::not_found : Outcome::done)
                << change.change.uid;
            if (change.change.uid % 5 != 0) {
                EXPECT_EQ(change.change.address[2], 9) << "the order sent is the prepared one";
            }
        }
    }
}

// An idle worker ends the waits on each batch's board, asking its abort
// first. Once run_changes has returned, the caller may free both: the
// worker that was asking then must not go on to the board.
TEST(CtlEngine, ABatchEndsOnlyOnceNoWorkerIsAtItsBoard) {
    DeviceBoard board;
    const Exchanger exchange = [](const ConfigCommand& order, const ChangeOutcome&) {
        ConfigFields fields;
        decode_config_command({order.bytes.begin(), order.bytes.end()}, fields);
        if (fields.device_uid == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100 * testing::TIME_SCALE));
        }
        return taken();
    };
    std::atomic<bool> returned{false};
    std::atomic<bool> at_board_after_end{false};
    EngineSettings settings = verifying(2);
    settings.verify = false;
    // Asked by the worker that is idle once change 1 has ended, while change 2 is still sent.
    settings.abort = [&returned, &at_board_after_end] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300 * testing::TIME_SCALE));
        at_board_after_end = at_board_after_end || returned;
        return false;
    };
    std::vector<ChangeOutcome> changes = {set_ip_change(1), set_ip_change(2)};
    run_changes(changes, exchange, board, settings, {});
    returned = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500 * testing::TIME_SCALE));
    EXPECT_EQ(changes[1].outcome, Outcome::done);
    EXPECT_FALSE(at_board_after_end) << "a worker went on to the board of a batch that had ended";
}

// A log that stops taking lines: the change whose line failed keeps its true
// outcome, and no further order goes out unrecorded.
TEST(CtlEngine, ARecordNotKeptStopsNewChanges) {
    Fleet fleet;
    std::vector<ChangeOutcome> changes;
    for (std::uint64_t uid = 1; uid <= 4; ++uid) {
        changes.push_back(set_ip_change(uid));
    }
    EngineHooks hooks;
    hooks.order_done = [](const ChangeOutcome&, const SentOrder&) { return 1; };
    run_changes(changes, fleet.exchanger(), fleet.board, verifying(1), hooks);
    EXPECT_EQ(changes[0].outcome, Outcome::done);
    EXPECT_TRUE(changes[0].log_failed);
    for (std::size_t i = 1; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].outcome, Outcome::not_started) << i;
        EXPECT_FALSE(changes[i].log_failed) << i;
    }
    EXPECT_EQ(fleet.received.size(), 1U);
}

// Every order's "sending" record comes before the order goes out, and its
// "done" record names the same order.
TEST(CtlEngine, EachOrderIsAnnouncedBeforeItGoesOut) {
    Fleet fleet;
    std::vector<ChangeOutcome> changes;
    for (std::uint64_t uid = 1; uid <= 3; ++uid) {
        changes.push_back(set_ip_change(uid, DhcpWish::on));
    }
    std::mutex lock;
    std::vector<std::string> announced;              // order ids, in order
    std::map<std::string, std::size_t> sent_before;  // order id: orders received when it was announced
    std::vector<std::string> done;
    EngineHooks hooks;
    hooks.order_sending = [&](const ChangeOutcome& change, Action action, std::string& order_id) {
        order_id = std::to_string(change.change.uid) + "/" + action_name(action);
        const std::lock_guard<std::mutex> guard(lock);
        announced.push_back(order_id);
        const std::lock_guard<std::mutex> fleet_guard(fleet.lock);
        sent_before[order_id] = fleet.received.size();
        return 0;
    };
    hooks.order_done = [&](const ChangeOutcome&, const SentOrder& order) {
        const std::lock_guard<std::mutex> guard(lock);
        done.push_back(order.order_id);
        return 0;
    };
    run_changes(changes, fleet.exchanger(), fleet.board, verifying(2), hooks);
    ASSERT_EQ(announced.size(), 6U);
    ASSERT_EQ(fleet.received.size(), 6U);
    // An order received before its announcement would be counted in it.
    for (std::size_t i = 0; i < fleet.received.size(); ++i) {
        const auto& [uid, code] = fleet.received[i];
        const std::string id = std::to_string(uid) + "/" + (code == CMD_SET_IP ? "set-ip" : "dhcp-on");
        ASSERT_EQ(sent_before.count(id), 1U) << id;
        EXPECT_LE(sent_before[id], i) << id;
    }
    std::sort(announced.begin(), announced.end());
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, announced);
}

// A "sending" record that cannot be kept: that order stays unsent, its change
// ends local and says why, and nothing further goes out.
TEST(CtlEngine, AnOrderNotAnnouncedIsNotSent) {
    struct Case {
        std::size_t fails_at;  // the first order whose record fails, counted from 0
        std::size_t received;
        std::size_t done_records;
    };
    for (const Case& at : {Case{0, 0, 0}, Case{1, 1, 1}}) {
        Fleet fleet;
        std::vector<ChangeOutcome> changes;
        for (std::uint64_t uid = 1; uid <= 3; ++uid) {
            changes.push_back(set_ip_change(uid, DhcpWish::on));
        }
        std::size_t announced = 0;
        std::size_t done_records = 0;
        EngineHooks hooks;
        hooks.order_sending = [&](const ChangeOutcome&, Action, std::string&) {
            return announced++ >= at.fails_at ? 1 : 0;
        };
        hooks.order_done = [&](const ChangeOutcome&, const SentOrder&) {
            ++done_records;
            return 0;
        };
        run_changes(changes, fleet.exchanger(), fleet.board, verifying(1), hooks);
        EXPECT_EQ(fleet.received.size(), at.received) << at.fails_at;
        EXPECT_EQ(done_records, at.done_records) << at.fails_at;
        EXPECT_EQ(changes[0].outcome, Outcome::local) << at.fails_at;
        EXPECT_TRUE(changes[0].log_failed) << at.fails_at;
        EXPECT_EQ(changes[0].orders.size(), at.received) << at.fails_at;
        EXPECT_EQ(describe_outcome(changes[0]), "its --log line could not be written; not sent")
            << at.fails_at;
        EXPECT_EQ(exit_status_of(changes[0].outcome), EXIT_ENVIRONMENT);
        for (std::size_t i = 1; i < changes.size(); ++i) {
            EXPECT_EQ(changes[i].outcome, Outcome::not_started) << at.fails_at << " " << i;
        }
    }
}

// A batch is finished only once each of its changes has been told: a change
// that ended early but is told late must not be told after its caller has
// gone. Workers end changes side by side, so this is tried many times.
TEST(CtlEngine, ABatchIsFinishedOnlyAfterEveryChangeWasTold) {
    DeviceBoard board;
    const Exchanger exchange = [](const ConfigCommand&, const ChangeOutcome&) { return taken(); };
    const EngineSettings settings = unverified(8);
    constexpr int ROUNDS = 300;
    int short_rounds = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<ChangeOutcome> changes = set_ip_changes(8);
        std::mutex lock;
        std::condition_variable ended;
        int told = 0;
        int told_at_finish = -1;
        submit_changes(
            changes, exchange, board, settings, {},
            [&](std::size_t, const ChangeOutcome&) {
                const std::lock_guard<std::mutex> guard(lock);
                ++told;
            },
            [&] {
                const std::lock_guard<std::mutex> guard(lock);
                told_at_finish = told;
                ended.notify_all();
            });
        std::unique_lock<std::mutex> guard(lock);
        ended.wait(guard, [&] { return told_at_finish >= 0; });
        short_rounds += told_at_finish == 8 ? 0 : 1;
    }
    EXPECT_EQ(short_rounds, 0) << "rounds finished before every change was told";
}

// The count of changes in flight comes in the order it changed: apply's
// progress and the first Ctrl-C's "N changes in flight" show the count last
// reported, so after a batch the last one is 0. A slow hook lets the workers'
// reports queue up behind one another, as a loaded machine would.
TEST(CtlEngine, TheCountInFlightIsReportedInItsOrder) {
    DeviceBoard board;
    const Exchanger exchange = [](const ConfigCommand&, const ChangeOutcome&) { return taken(); };
    const EngineSettings settings = unverified(3);
    constexpr int ROUNDS = 40;
    int rounds_left_busy = 0;
    std::size_t most = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<ChangeOutcome> changes = set_ip_changes(6);
        std::vector<std::size_t> counts;
        EngineHooks hooks;
        hooks.in_flight = [&counts](std::size_t count) {
            counts.push_back(count);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        run_changes(changes, exchange, board, settings, hooks);
        ASSERT_FALSE(counts.empty());
        rounds_left_busy += counts.back() == 0 ? 0 : 1;
        most = std::max(most, *std::max_element(counts.begin(), counts.end()));
    }
    EXPECT_EQ(rounds_left_busy, 0) << "rounds whose last report had changes in flight";
    EXPECT_LE(most, 3U);
}

// Two batches with a change of the same device: the device takes one change
// at a time, so their orders never interleave and each verification is
// judged on its own change's announcement; the batch that waits for the
// device starts its next change meanwhile.
TEST(CtlEngine, ADeviceTakesOneChangeAtATimeAcrossBatches) {
    Fleet fleet;
    fleet.scripts[7] = {taken(), true, 100 * testing::TIME_SCALE};
    fleet.scripts[9] = {taken(), true, 0};
    std::vector<ChangeOutcome> first = {set_ip_change(7, DhcpWish::on)};
    std::vector<ChangeOutcome> second = {set_ip_change(7, DhcpWish::on), set_ip_change(9)};
    second[0].change.address[2] = 6;
    const Exchanger exchange = fleet.exchanger();
    const EngineSettings settings = verifying(1);
    std::thread beside([&] { run_changes(first, exchange, fleet.board, settings, {}); });
    const auto first_sent = [&fleet] {
        const std::lock_guard<std::mutex> guard(fleet.lock);
        return !fleet.received.empty();
    };
    for (int tries = 0; tries < 500 && !first_sent(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run_changes(second, exchange, fleet.board, settings, {});
    beside.join();
    EXPECT_EQ(first[0].outcome, Outcome::done);
    EXPECT_EQ(first[0].verified, Verified::yes);
    EXPECT_EQ(second[0].outcome, Outcome::done);
    EXPECT_EQ(second[0].verified, Verified::yes);
    EXPECT_EQ(second[1].outcome, Outcome::done);
    std::vector<std::uint8_t> codes_of_7;
    std::size_t first_of_9 = SIZE_MAX;
    std::size_t second_change_of_7 = 0;
    for (std::size_t i = 0; i < fleet.received.size(); ++i) {
        const auto& [uid, code] = fleet.received[i];
        if (uid == 9 && first_of_9 == SIZE_MAX) {
            first_of_9 = i;
        }
        if (uid == 7) {
            codes_of_7.push_back(code);
            second_change_of_7 = codes_of_7.size() == 3 ? i : second_change_of_7;
        }
    }
    ASSERT_EQ(codes_of_7.size(), 4U);
    EXPECT_EQ(codes_of_7[0], CMD_SET_IP);
    EXPECT_NE(codes_of_7[1], CMD_SET_IP) << "the second change's address went out amid the first";
    EXPECT_EQ(codes_of_7[2], CMD_SET_IP);
    EXPECT_NE(codes_of_7[3], CMD_SET_IP);
    EXPECT_LT(first_of_9, second_change_of_7) << "the waiting batch held back its next change";
}

// Batches that come one after the other, each after the workers of the one
// before began to leave: the threads that left are joined as new ones
// start, so the engine holds no more threads than the changes at once ask.
TEST(CtlEngine, WorkersThatLeftAreJoinedAsBatchesComeAndGo) {
    DeviceBoard board;
    const Exchanger exchange = [](const ConfigCommand&, const ChangeOutcome&) { return taken(); };
    EngineSettings settings = verifying(8);
    settings.verify = false;
    std::size_t most = 0;
    for (int round = 0; round < 40; ++round) {
        std::vector<ChangeOutcome> changes = set_ip_changes(8);
        run_changes(changes, exchange, board, settings, {});
        ASSERT_EQ(changes[7].outcome, Outcome::done);
        most = std::max(most, engine_threads());
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_LE(most, 16U) << "threads that left pile up unjoined";
}

}  // namespace
}  // namespace devip::ctl
