// devipctl watch's events: what one datagram after another makes of the
// known devices, and when a silent one vanishes.

#include <gtest/gtest.h>

#include "ctl/core/watch.hpp"
#include "discovery/announcement.hpp"
#include "support/json_samples.hpp"

namespace devip::ctl {
namespace {

using devip::testing::sampled;

constexpr Ipv4Bytes MASK{255, 254, 0, 0};
constexpr const char* TIME = "2024-05-01T12:00:00.412Z";

// The hearing after one more datagram, heard on `interface`, that names
// `records`; a failure for the caller to assert, so that the test stops there.
::testing::AssertionResult hear(Hearing& hearing, std::size_t interface,
                                const std::vector<DeviceRecord>& records) {
    const auto datagram = build_announcement(records);
    if (!merge_datagram(hearing, interface, datagram.data(), datagram.size())) {
        return ::testing::AssertionFailure()
               << "the announcement of " << records.size() << " records was not merged";
    }
    return ::testing::AssertionSuccess();
}

TEST(CtlWatch, EventsOverTime) {
    const std::vector<LocalInterface> interfaces = {{"eth1", "198.51.100.1", {}},
                                                    {"eth2", "203.0.113.1", {}}};
    WatchState state;
    state.host = {{{198, 18, 0, 1}, MASK, "eth1", true}};
    Hearing hearing;
    std::vector<WatchEvent> events;

    ASSERT_TRUE(hear(hearing, 0,
                     {make_device_record(0xa1, {198, 18, 0, 11}, MASK),
                      make_device_record(0xa2, {198, 18, 0, 12}, MASK)}));
    observe(state, hearing, 0, events);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].kind, WatchKind::appeared);
    EXPECT_EQ(
        sampled(watch_json(events[0], interfaces, TIME)).dump(),
        R"({"type":"event","schema":1,"event":"appeared","uid":"a1","ip":"198.18.0.11","mask":"255.254.0.0","interface":"eth1",)"
        R"("previous":null,"time":"2024-05-01T12:00:00.412Z","conflicts":[],"dropped":0})");
    events.clear();

    // Another datagram with a1 unchanged and on another interface: no event;
    // only the devices of the latest datagram count.
    ASSERT_TRUE(hear(hearing, 1, {make_device_record(0xa1, {198, 18, 0, 11}, MASK)}));
    observe(state, hearing, 400, events);
    EXPECT_TRUE(events.empty());

    ASSERT_TRUE(hear(hearing, 0, {make_device_record(0xa2, {198, 18, 7, 7}, {255, 255, 0, 0})}));
    observe(state, hearing, 900, events);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(watch_text(events[0], interfaces, "T"),
              "T changed a2 198.18.0.12/255.254.0.0 -> 198.18.7.7/255.255.0.0 on eth1");
    EXPECT_EQ(sampled(watch_json(events[0], interfaces, TIME))["previous"].dump(),
              R"({"ip":"198.18.0.12","mask":"255.254.0.0","interface":"eth1"})");
    events.clear();

    // a1 was last heard at 400, a2 at 900: at 1401 only a1 is over 1000 ms.
    expire(state, 1400, 1000, events);
    EXPECT_TRUE(events.empty());
    expire(state, 1401, 1000, events);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind, WatchKind::vanished);
    EXPECT_EQ(events[0].device.uid, 0xa1U);
    EXPECT_TRUE(sampled(watch_json(events[0], interfaces, TIME))["previous"].is_null());
    events.clear();

    // Heard again after vanishing: it appears anew, and having been heard on
    // another interface within 10 s, it is marked as announced twice.
    ASSERT_TRUE(hear(hearing, 1, {make_device_record(0xa1, {198, 18, 0, 11}, MASK)}));
    observe(state, hearing, 1500, events);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind, WatchKind::appeared);
    EXPECT_EQ(watch_text(events[0], interfaces, "T"),
              "T appeared a1 198.18.0.11/255.254.0.0 on eth2  ! duplicate_uid");
}

// An event carries its device's conflicts among the devices known at that
// moment: the second device on one address makes both duplicates, but only
// its own event says so; moving away clears it.
TEST(CtlWatch, EventsCarryTheirConflicts) {
    const std::vector<LocalInterface> interfaces = {{"eth1", "198.18.0.1", {}}};
    WatchState state;
    state.host = {{{198, 18, 0, 1}, {255, 254, 0, 0}, "eth1", true}};
    Hearing hearing;
    std::vector<WatchEvent> events;
    ASSERT_TRUE(hear(hearing, 0, {make_device_record(0xa1, {198, 18, 0, 11}, MASK)}));
    observe(state, hearing, 0, events);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_TRUE(events[0].conflicts.empty());
    events.clear();

    ASSERT_TRUE(hear(hearing, 0, {make_device_record(0xa2, {198, 18, 0, 11}, MASK)}));
    observe(state, hearing, 100, events);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(sampled(watch_json(events[0], interfaces, TIME))["conflicts"].dump(), R"(["duplicate_ip"])");
    EXPECT_EQ(watch_text(events[0], interfaces, "T"),
              "T appeared a2 198.18.0.11/255.254.0.0 on eth1  ! duplicate_ip");
    events.clear();

    ASSERT_TRUE(hear(hearing, 0, {make_device_record(0xa2, {198, 51, 100, 1}, MASK)}));
    observe(state, hearing, 200, events);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(conflict_names(events[0].conflicts), std::vector<std::string>{"no_local_subnet"});
}

// A full watch takes no new device: it counts it, and follows the ones it has.
TEST(CtlWatch, AFullWatchCountsNewDevicesAndFollowsItsOwn) {
    WatchState state;
    state.max_devices = 1;
    Hearing hearing;
    std::vector<WatchEvent> events;
    ASSERT_TRUE(hear(hearing, 0,
                     {make_device_record(0xa1, {198, 18, 0, 11}, MASK),
                      make_device_record(0xa2, {198, 18, 0, 12}, MASK)}));
    observe(state, hearing, 0, events);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].device.uid, 0xa1U);
    EXPECT_EQ(state.dropped, 1U);
    events.clear();

    ASSERT_TRUE(hear(hearing, 0, {make_device_record(0xa1, {198, 18, 0, 50}, MASK)}));
    observe(state, hearing, 100, events);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind, WatchKind::changed);
    events.clear();

    expire(state, 5000, 1000, events);  // a1 vanishes: room for a2
    ASSERT_TRUE(hear(hearing, 0, {make_device_record(0xa2, {198, 18, 0, 12}, MASK)}));
    events.clear();
    observe(state, hearing, 5100, events);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind, WatchKind::appeared);
    EXPECT_EQ(events[0].device.uid, 0xa2U);
    EXPECT_EQ(state.dropped, 1U);
}

// Past 2^32 ms (49.7 days) of watching, a device heard just before and one
// heard just after keep their order and their real last-seen times: neither
// jumps 49.7 days back, and each vanishes after vanish_ms of its own silence.
TEST(CtlWatch, ItsClockRunsOnPast49Days) {
    constexpr std::uint64_t WRAP_MS = std::uint64_t{1} << 32;
    constexpr std::int64_t START_MS = 1714564800000;  // 2024-05-01T12:00:00Z
    const std::vector<LocalInterface> interfaces = {{"eth1", "198.18.0.1", MASK}};
    WatchState state;
    Hearing hearing;
    std::vector<WatchEvent> events;
    ASSERT_TRUE(hear(hearing, 0, {make_device_record(0xa1, {198, 18, 0, 11}, MASK)}));
    observe(state, hearing, WRAP_MS - 500, events);
    ASSERT_TRUE(hear(hearing, 0, {make_device_record(0xa2, {198, 18, 0, 12}, MASK)}));
    observe(state, hearing, WRAP_MS + 400, events);
    ASSERT_EQ(events.size(), 2U);
    events.clear();

    const MetricsSnapshot snapshot = watch_metrics(state, {}, {}, interfaces, START_MS);
    ASSERT_EQ(snapshot.devices.size(), 2U);
    EXPECT_EQ(snapshot.devices[0].seen_unix_ms, START_MS + static_cast<std::int64_t>(WRAP_MS) - 500);
    EXPECT_EQ(snapshot.devices[1].seen_unix_ms, START_MS + static_cast<std::int64_t>(WRAP_MS) + 400);

    expire(state, WRAP_MS + 500, 1000, events);
    EXPECT_TRUE(events.empty());
    expire(state, WRAP_MS + 501, 1000, events);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].device.uid, 0xa1U);
    EXPECT_EQ(events[0].heard_ms, WRAP_MS - 500);
    events.clear();
    expire(state, WRAP_MS + 1400, 1000, events);
    EXPECT_TRUE(events.empty()) << "a2, heard after the wrap, is still within its 1000 ms";
    expire(state, WRAP_MS + 1401, 1000, events);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].device.uid, 0xa2U);
}

}  // namespace
}  // namespace devip::ctl
