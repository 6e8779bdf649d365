// devipctl watch's events: what one datagram after another makes of the
// known devices, and when a silent one vanishes.

#include <gtest/gtest.h>

#include <algorithm>

#include "ctl/watch.hpp"

namespace devip::ctl {
namespace {

constexpr Ipv4Bytes MASK{255, 254, 0, 0};

// The hearing after one more datagram that names `devices`.
void hear(Hearing& hearing, std::vector<HeardDevice> devices) {
    ++hearing.datagrams;
    for (auto& device : devices) {
        device.heard_in = hearing.datagrams;
        const auto known = std::find_if(hearing.devices.begin(), hearing.devices.end(),
                                        [&](const HeardDevice& d) { return d.uid == device.uid; });
        if (known == hearing.devices.end()) {
            hearing.devices.push_back(device);
        } else {
            *known = device;
        }
    }
}

TEST(CtlWatch, EventsOverTime) {
    const std::vector<LocalInterface> interfaces = {{"eth1", "198.51.100.1", {}},
                                                    {"eth2", "203.0.113.1", {}}};
    WatchState state;
    Hearing hearing;
    std::vector<WatchEvent> events;

    hear(hearing, {{0xa1, {198, 18, 0, 11}, MASK, 0, 0}, {0xa2, {198, 18, 0, 12}, MASK, 0, 0}});
    observe(state, hearing, 0, events);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].kind, WatchKind::appeared);
    EXPECT_EQ(watch_json(events[0], interfaces, "T").dump(),
              R"({"event":"appeared","uid":"a1","ip":"198.18.0.11","mask":"255.254.0.0","interface":"eth1",)"
              R"("previous":null,"time":"T"})");
    events.clear();

    // Another datagram with a1 unchanged and on another interface: no event;
    // only the devices of the latest datagram count.
    hear(hearing, {{0xa1, {198, 18, 0, 11}, MASK, 1, 0}});
    observe(state, hearing, 400, events);
    EXPECT_TRUE(events.empty());

    hear(hearing, {{0xa2, {198, 18, 7, 7}, {255, 255, 0, 0}, 0, 0}});
    observe(state, hearing, 900, events);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(watch_text(events[0], interfaces, "T"),
              "T changed a2 198.18.0.12/255.254.0.0 -> 198.18.7.7/255.255.0.0 on eth1");
    EXPECT_EQ(watch_json(events[0], interfaces, "T")["previous"].dump(),
              R"({"ip":"198.18.0.12","mask":"255.254.0.0","interface":"eth1"})");
    events.clear();

    // a1 was last heard at 400, a2 at 900: at 1401 only a1 is over 1000 ms.
    expire(state, 1400, 1000, events);
    EXPECT_TRUE(events.empty());
    expire(state, 1401, 1000, events);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind, WatchKind::vanished);
    EXPECT_EQ(events[0].device.uid, 0xa1U);
    events.clear();

    // Heard again after vanishing: it appears anew.
    hear(hearing, {{0xa1, {198, 18, 0, 11}, MASK, 1, 0}});
    observe(state, hearing, 1500, events);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind, WatchKind::appeared);
    EXPECT_EQ(watch_text(events[0], interfaces, "T"), "T appeared a1 198.18.0.11/255.254.0.0 on eth2");
}

}  // namespace
}  // namespace devip::ctl
