// devipctl keep: which devices of the plan are due to be put back, given
// what is heard, their back-off and the time, and the events' two forms.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ctl/core/keep.hpp"
#include "ctl/core/scan.hpp"
#include "discovery/announcement.hpp"
#include "support/json_samples.hpp"

namespace devip::ctl {
namespace {

using devip::testing::sampled;

constexpr Ipv4Bytes MASK{255, 254, 0, 0};
constexpr const char* TIME = "2024-05-01T12:00:00.412Z";

PlanRow row(std::size_t line, std::uint64_t uid, Ipv4Bytes address) { return {line, uid, address, MASK}; }

Hearing heard(const std::vector<DeviceRecord>& records) {
    Hearing hearing;
    const auto datagram = build_announcement(records);
    EXPECT_TRUE(merge_datagram(hearing, 0, datagram.data(), datagram.size()));
    return hearing;
}

std::vector<std::uint64_t> due_uids(const std::vector<PlanRow>& rows, const Hearing& hearing,
                                    const KeepBackoff& backoff, std::uint64_t now_ms) {
    std::vector<std::uint64_t> uids;
    for (const auto& due : keep_due(rows, hearing, backoff, now_ms)) {
        uids.push_back(due.row.uid);
    }
    return uids;
}

// a1 matches its row, a2 announces another address, a3 another mask, a4 is
// not heard, b9 is heard but has no row: only a2 and a3 drift, and each is
// due unless its back-off runs at that moment.
TEST(CtlKeep, WhichDevicesAreDue) {
    const std::vector<PlanRow> rows = {row(2, 0xa1, {198, 18, 0, 11}), row(3, 0xa2, {198, 18, 0, 12}),
                                       row(4, 0xa3, {198, 18, 0, 13}), row(5, 0xa4, {198, 18, 0, 14})};
    const Hearing hearing = heard({make_device_record(0xa1, {198, 18, 0, 11}, MASK),
                                   make_device_record(0xa2, {198, 18, 7, 7}, MASK),
                                   make_device_record(0xa3, {198, 18, 0, 13}, {255, 255, 0, 0}),
                                   make_device_record(0xb9, {198, 18, 9, 9}, MASK)});
    KeepBackoff backoff;
    backoff.tries[0xa1] = {0, 1000};  // a back-off of its own does not make a match due
    backoff.tries[0xa3] = {5000, 2000};
    const struct {
        std::uint64_t now_ms;
        std::vector<std::uint64_t> due;
    } cases[] = {
        {0, {0xa2}},  // a3 waits until 5000
        {4999, {0xa2}},
        {5000, {0xa2, 0xa3}},  // in the plan's order
        {90000, {0xa2, 0xa3}},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(due_uids(rows, hearing, backoff, each.now_ms), each.due) << "at " << each.now_ms;
    }
    const auto due = keep_due(rows, hearing, backoff, 0);
    ASSERT_EQ(due.size(), 1U);
    EXPECT_EQ(due[0].row.line, 3U);
    EXPECT_EQ(due[0].device.address, (Ipv4Bytes{198, 18, 7, 7}));
}

// Failures in a row double the wait up to its ceiling; a success waits the
// first back-off again, and the next failure starts doubling from there.
TEST(CtlKeep, BackOffDoublesOnFailureUpToItsCeiling) {
    KeepBackoff backoff;
    backoff.first_ms = 1000;
    backoff.most_ms = 5000;
    const struct {
        bool ok;
        std::uint32_t wait_ms;
    } tries[] = {{false, 1000}, {false, 2000}, {false, 4000}, {false, 5000}, {false, 5000},
                 {true, 1000},  {false, 1000}, {false, 2000}, {true, 1000},  {true, 1000}};
    std::uint64_t now = 0;
    for (const auto& each : tries) {
        const std::uint32_t wait = keep_tried(backoff, 0xa2, each.ok, now);
        EXPECT_EQ(wait, each.wait_ms) << "after the try at " << now;
        EXPECT_EQ(backoff.tries[0xa2].next_ms, now + wait);
        // Not due a moment before its time, due at it.
        const std::vector<PlanRow> rows = {row(2, 0xa2, {198, 18, 0, 12})};
        const Hearing hearing = heard({make_device_record(0xa2, {198, 18, 7, 7}, MASK)});
        EXPECT_TRUE(keep_due(rows, hearing, backoff, now + wait - 1).empty());
        EXPECT_EQ(keep_due(rows, hearing, backoff, now + wait).size(), 1U);
        now += wait;
    }
    EXPECT_EQ(keep_tried(backoff, 0xa5, false, 0), 1000U) << "another device has a back-off of its own";
}

// keep's clock (ms_since64) runs on past 2^32 ms, 49.7 days: a device tried
// a second before that is due again after its back-off, not 49.7 days later.
TEST(CtlKeep, ItsClockRunsOnPast49Days) {
    constexpr std::uint64_t WRAP_MS = std::uint64_t{1} << 32;
    const auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(WRAP_MS + 61000);
    const std::vector<PlanRow> rows = {row(2, 0xa2, {198, 18, 0, 12})};
    const Hearing hearing = heard({make_device_record(0xa2, {198, 18, 7, 7}, MASK)});
    KeepBackoff backoff;
    EXPECT_EQ(keep_tried(backoff, 0xa2, false, WRAP_MS - 1000), KEEP_BACKOFF_MS);
    EXPECT_TRUE(due_uids(rows, hearing, backoff, WRAP_MS + 58999).empty());
    const std::uint64_t now = ms_since64(start);
    EXPECT_GE(now, WRAP_MS + 61000);
    EXPECT_EQ(due_uids(rows, hearing, backoff, now), std::vector<std::uint64_t>{0xa2}) << "at " << now;
}

ChangeOutcome put_back(Outcome outcome) {
    ChangeOutcome change;
    change.change = {3, 0xa2, true, {198, 18, 0, 12}, MASK};
    change.outcome = outcome;
    change.before_known = true;
    change.before_address = {198, 18, 7, 7};
    change.before_mask = {255, 255, 0, 0};
    change.interface = "eth1";
    change.verified = outcome == Outcome::done ? Verified::yes : Verified::not_applicable;
    change.verify_ms = 400;
    change.result = outcome == Outcome::refused ? 10066 : 0;
    return change;
}

// Keep compares each device with its row's address: apply's row that DHCP
// gives its address has none, and is refused before anything is heard.
TEST(CtlKeep, ARowWithoutAnAddressIsRefused) {
    // A name of its own: other test runs may share the directory.
    const auto path = std::filesystem::temp_directory_path() /
                      ("devip_keep_dhcp_row_" +
                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".csv");
    std::ofstream(path) << "uid,ip,mask,dhcp\na1,198.18.0.11/15,,\na2,,,on\n";
    KeepRequest request;
    request.plan_path = path.string();
    request.interfaces = {"no-such-interface"};
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_keep(request, in, out, err), EXIT_USAGE);
    std::filesystem::remove(path);
    EXPECT_NE(err.str().find("line 3: no ip: keep compares the address announced with the row's"),
              std::string::npos)
        << err.str();
    EXPECT_EQ(out.str(), "");
}

TEST(CtlKeep, EventsInJsonAndText) {
    KeepEvent done{KeepKind::put_back, true, put_back(Outcome::done), 60000};
    EXPECT_EQ(sampled(keep_json(done, TIME)).dump(),
              R"({"type":"keep","schema":1,"event":"put_back","time":"2024-05-01T12:00:00.412Z","uid":"a2",)"
              R"("ip":"198.18.0.12","mask":"255.254.0.0","before":{"ip":"198.18.7.7","mask":"255.255.0.0",)"
              R"("interface":"eth1"},"outcome":"done","reason":null,"retry_ms":60000,"rows":null})");
    EXPECT_EQ(keep_text(done, "T"),
              "T put_back a2 198.18.7.7/255.255.0.0 -> 198.18.0.12/255.254.0.0 on eth1: done; next try after "
              "60.0 s");
    KeepEvent refused{KeepKind::put_back, true, put_back(Outcome::refused), 120000};
    EXPECT_EQ(sampled(keep_json(refused, TIME))["outcome"], "refused");

    KeepEvent blocked{KeepKind::blocked, true, put_back(Outcome::not_started), 120000,
                      "1 check(s) refused: line 3: ip: 198.18.0.12 is announced by a1"};
    const auto blocked_json = sampled(keep_json(blocked, TIME));
    EXPECT_TRUE(blocked_json["outcome"].is_null());
    EXPECT_EQ(blocked_json["reason"], blocked.reason);
    EXPECT_EQ(
        keep_text(blocked, "T"),
        "T blocked a2 198.18.7.7/255.255.0.0 -> 198.18.0.12/255.254.0.0 on eth1: 1 check(s) refused: line 3: "
        "ip: 198.18.0.12 is announced by a1; next try after 120.0 s");

    KeepEvent started{KeepKind::started};
    started.rows = 4;
    EXPECT_EQ(
        sampled(keep_json(started, TIME)).dump(),
        R"({"type":"keep","schema":1,"event":"started","time":"2024-05-01T12:00:00.412Z","uid":null,)"
        R"("ip":null,"mask":null,"before":null,"outcome":null,"reason":null,"retry_ms":null,"rows":4})");
    EXPECT_EQ(keep_text(started, "T"), "T started: 4 row(s)");

    KeepEvent failed{KeepKind::reload_failed};
    failed.reason = "plan p.csv: 1 error(s): line 2: bad ip; keeping the plan before";
    EXPECT_EQ(keep_text(failed, "T"), "T reload_failed: " + failed.reason);
    EXPECT_TRUE(sampled(keep_json(failed, TIME))["rows"].is_null());
    EXPECT_EQ(keep_text(KeepEvent{KeepKind::stopped}, "T"), "T stopped");
}

}  // namespace
}  // namespace devip::ctl
