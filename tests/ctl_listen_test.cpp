// devipctl's listener: the merge of announcements by UID across interfaces
// with invalid datagrams counted, then the same over real loopback sockets.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "ctl/core/board.hpp"
#include "ctl/core/listener.hpp"
#include "ctl/core/shared_listener.hpp"
#include "discovery/announcement.hpp"
#include "support/test_support.hpp"

namespace devip::ctl {
namespace {

constexpr std::uint64_t UID_A = 0xa1;
constexpr std::uint64_t UID_B = 0xb2;
constexpr std::uint64_t UID_C = 0xc3;
constexpr Ipv4Bytes MASK15{255, 254, 0, 0};

DeviceRecord device(std::uint64_t uid, std::uint8_t last_octet) {
    return make_device_record(uid, {198, 18, 0, last_octet}, {255, 254, 0, 0});
}

void merge(Hearing& hearing, std::size_t interface, const std::vector<std::uint8_t>& datagram) {
    merge_datagram(hearing, interface, datagram.data(), datagram.size());
}

// A UID is announced twice while two announcers take turns, and for 10 s after
// it was last heard from another one (a device moved to another LAN, too);
// one LAN heard over two links is one announcer.
TEST(CtlMerge, AUidTwoAnnouncersTakeTurnsOnIsAnnouncedTwice) {
    struct Heard {
        std::size_t interface;
        Ipv4Bytes source;
        std::uint32_t ms;
    };
    const Ipv4Bytes lan1{198, 18, 1, 254};
    const Ipv4Bytes lan2{198, 18, 2, 254};
    const Ipv4Bytes unknown{};
    const struct {
        const char* what;
        std::vector<Heard> heard;
        bool twice;
    } cases[] = {
        {"one announcer", {{0, lan1, 0}, {0, lan1, 500}, {0, lan1, 1000}}, false},
        {"moved to another LAN", {{0, lan1, 0}, {1, lan2, 500}, {1, lan2, 1000}}, true},
        {"moved to another LAN 10 s ago", {{0, lan1, 0}, {1, lan2, 500}, {1, lan2, 10501}}, false},
        {"two announcers in turn", {{0, lan1, 0}, {1, lan2, 500}, {0, lan1, 1000}}, true},
        {"two sources on one interface", {{0, lan1, 0}, {0, lan2, 500}, {0, lan1, 1000}}, true},
        {"one source over two links", {{0, lan1, 0}, {1, lan1, 10}, {0, lan1, 500}, {1, lan1, 510}}, false},
        {"sources unknown: by interface", {{0, unknown, 0}, {1, unknown, 500}, {0, unknown, 1000}}, true},
        {"the other fell silent", {{0, lan1, 0}, {1, lan2, 500}, {0, lan1, 1000}, {0, lan1, 11001}}, false},
        {"two heard in turn, the last just now", {{0, lan1, 0}, {1, lan2, 500}, {0, lan1, 10501}}, true},
    };
    for (const auto& c : cases) {
        Hearing hearing;
        for (const auto& heard : c.heard) {
            const auto datagram = build_announcement({device(UID_A, 11)});
            merge_datagram(hearing, heard.interface, datagram.data(), datagram.size(), heard.ms,
                           heard.source);
        }
        ASSERT_EQ(hearing.devices.size(), 1U) << c.what;
        EXPECT_EQ(announced_twice(hearing.devices[0]), c.twice) << c.what;
    }
    // The clash names the announcer before the last one, and is reported in words.
    Hearing hearing;
    for (const auto& heard : std::vector<Heard>{{0, lan1, 0}, {1, lan2, 500}, {0, lan1, 1000}}) {
        const auto datagram = build_announcement({device(UID_A, 11)});
        merge_datagram(hearing, heard.interface, datagram.data(), datagram.size(), heard.ms, heard.source);
    }
    EXPECT_EQ(hearing.devices[0].other_interface, 1U);
    EXPECT_EQ(hearing.devices[0].other_source, lan2);
}

TEST(CtlMerge, DuplicatesAndTwoInterfacesMergeByUidTheLatestWinning) {
    Hearing hearing;
    merge(hearing, 0, build_announcement({device(UID_A, 11), device(UID_B, 12)}));
    merge(hearing, 0, build_announcement({device(UID_A, 11), device(UID_B, 12)}));  // the same again
    merge(hearing, 1, build_announcement({device(UID_C, 13)}));
    merge(hearing, 1, build_announcement({device(UID_A, 50)}));  // A moved and is now heard on interface 1

    ASSERT_EQ(hearing.devices.size(), 3U);
    const HeardDevice* a = find_device(hearing, UID_A);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->address, (Ipv4Bytes{198, 18, 0, 50}));
    EXPECT_EQ(a->interface, 1U);
    EXPECT_EQ(find_device(hearing, UID_B)->interface, 0U);
    EXPECT_EQ(find_device(hearing, UID_C)->mask, (Ipv4Bytes{255, 254, 0, 0}));
    EXPECT_EQ(find_device(hearing, 0xdd), nullptr);
    ASSERT_EQ(hearing.tallies.size(), 2U);
    EXPECT_EQ(hearing.tallies[0].announcements, 2U);
    EXPECT_EQ(hearing.tallies[1].announcements, 2U);
    EXPECT_EQ(hearing.tallies[0].invalid + hearing.tallies[1].invalid, 0U);
}

TEST(CtlMerge, InvalidDatagramsAreCountedOnTheirInterfaceAndChangeNothing) {
    Hearing hearing;
    merge(hearing, 0, build_announcement({device(UID_A, 11)}));
    auto bad_crc = build_announcement({device(UID_B, 12)});
    bad_crc.back() ^= 0x01;
    auto cut = build_announcement({device(UID_B, 12)});
    cut.pop_back();  // the CRC's last byte missing: a short datagram is not read as zeros
    const std::vector<std::vector<std::uint8_t>> invalid = {
        bad_crc, cut, {}, {0x01}, testing::from_hex("de ad be ef 00 11 22 33 44 55")};
    for (const auto& datagram : invalid) {
        EXPECT_FALSE(merge_datagram(hearing, 2, datagram.data(), datagram.size()));
    }
    ASSERT_EQ(hearing.tallies.size(), 3U);
    EXPECT_EQ(hearing.tallies[2].invalid, invalid.size());
    EXPECT_EQ(hearing.tallies[2].announcements, 0U);
    EXPECT_EQ(hearing.tallies[0].announcements, 1U);
    ASSERT_EQ(hearing.devices.size(), 1U);
    EXPECT_EQ(hearing.devices[0].uid, UID_A);

    // Five zero bytes are a valid announcement of no device, and extra bytes after the CRC are ignored.
    auto padded = build_announcement({device(UID_C, 13)});
    padded.push_back(0x77);
    EXPECT_TRUE(merge_datagram(hearing, 1, std::vector<std::uint8_t>(5, 0).data(), 5));
    EXPECT_TRUE(merge_datagram(hearing, 1, padded.data(), padded.size()));
    EXPECT_EQ(hearing.tallies[1].announcements, 2U);
    EXPECT_EQ(hearing.devices.size(), 2U);
}

// devip's table holds 64 devices; an announcement may name up to 255, and devipctl lists them all.
TEST(CtlMerge, EveryRecordOfAnAnnouncementIsKept) {
    for (const std::size_t count : {64U, 65U, 100U, 255U}) {
        std::vector<DeviceRecord> records;
        for (std::size_t i = 0; i < count; ++i) {
            records.push_back(make_device_record(
                0xf000 + i,
                {198, 18, static_cast<std::uint8_t>(i / 200), static_cast<std::uint8_t>(i % 200 + 1)},
                {255, 254, 0, 0}));
        }
        Hearing hearing;
        const auto datagram = build_announcement(records);
        ASSERT_TRUE(merge_datagram(hearing, 0, datagram.data(), datagram.size())) << count;
        ASSERT_EQ(hearing.devices.size(), count);
        const HeardDevice* last = find_device(hearing, 0xf000 + count - 1);
        ASSERT_NE(last, nullptr) << count;
        EXPECT_EQ(last->address, record_address(records.back())) << count;
    }
}

// Forged announcements of ever new UIDs: the table stops at max_devices,
// counts what it refuses, and still follows the devices it holds.
TEST(CtlMerge, AFullTableDropsNewUidsCountsThemAndKeepsFollowingItsOwn) {
    Hearing hearing;
    hearing.max_devices = 3;
    merge(hearing, 0,
          build_announcement({device(1, 11), device(2, 12), device(3, 13), device(4, 14), device(5, 15)}));
    ASSERT_EQ(hearing.devices.size(), 3U);
    EXPECT_EQ(hearing.dropped, 2U);
    EXPECT_EQ(hearing.latest, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(find_device(hearing, 4), nullptr);

    merge(hearing, 1, build_announcement({device(6, 16), device(2, 99)}));  // a known UID moves while full
    EXPECT_EQ(hearing.dropped, 3U);
    ASSERT_EQ(hearing.tallies.size(), 2U);
    EXPECT_EQ(hearing.tallies[0].dropped, 2U);  // counted where each was heard
    EXPECT_EQ(hearing.tallies[1].dropped, 1U);
    EXPECT_EQ(hearing.latest, (std::vector<std::uint64_t>{2}));
    ASSERT_NE(find_device(hearing, 2), nullptr);
    EXPECT_EQ(find_device(hearing, 2)->address, (Ipv4Bytes{198, 18, 0, 99}));
    EXPECT_EQ(find_device(hearing, 2)->interface, 1U);
    EXPECT_EQ(dropped_text(hearing.dropped), "table full: 3 announcements dropped (a flood?)");
    EXPECT_EQ(dropped_text(1), "table full: 1 announcement dropped (a flood?)");
    EXPECT_EQ(dropped_text(0), "");
}

TEST(CtlMerge, DevicesNotHeardForTheForgetTimeAreForgottenAndMakeRoom) {
    Hearing hearing;
    hearing.max_devices = 3;
    const auto at = [&hearing](std::uint32_t now_ms, std::vector<DeviceRecord> records) {
        const auto datagram = build_announcement(records);
        merge_datagram(hearing, 0, datagram.data(), datagram.size(), now_ms);
    };
    at(0, {device(1, 11), device(2, 12)});
    at(500, {device(3, 13), device(2, 12)});
    at(600, {device(4, 14)});  // full: dropped
    EXPECT_EQ(hearing.dropped, 1U);

    EXPECT_EQ(forget_devices(hearing, 1000, 1000), 0U) << "heard exactly forget_ms ago is kept";
    EXPECT_EQ(forget_devices(hearing, 1001, 1000), 1U);
    ASSERT_EQ(hearing.devices.size(), 2U);
    EXPECT_EQ(hearing.devices[0].uid, 2U) << "the order of first hearing stays";
    EXPECT_EQ(hearing.devices[1].uid, 3U);
    EXPECT_EQ(find_device(hearing, 1), nullptr);
    EXPECT_EQ(find_device(hearing, 3)->address, (Ipv4Bytes{198, 18, 0, 13}));

    at(1100, {device(4, 14), device(3, 50)});  // room again; the index still finds each UID once
    ASSERT_EQ(hearing.devices.size(), 3U);
    EXPECT_EQ(find_device(hearing, 4)->heard_ms, 1100U);
    EXPECT_EQ(find_device(hearing, 3)->address, (Ipv4Bytes{198, 18, 0, 50}));
    EXPECT_EQ(hearing.dropped, 1U);
}

// The process's board is bounded the same way and counts the listener's drops with its own.
TEST(CtlBoard, IsBoundedCountsDropsAndForgetsTheSilent) {
    DeviceBoard board;
    board.hearing.max_devices = 2;
    board_take(board, {{1, {198, 18, 0, 1}, MASK15, 0, 0}, {2, {198, 18, 0, 2}, MASK15, 0, 0}}, {}, 5);
    board_take(board, {{3, {198, 18, 0, 3}, MASK15, 0, 0}}, {}, 0);
    EXPECT_EQ(board.hearing.devices.size(), 2U);
    EXPECT_EQ(board.hearing.dropped, 6U);

    // Set only now: a slow run must not forget 1 and 2 before 3 is refused.
    board.forget_ms = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    board_take(board, {{3, {198, 18, 0, 3}, MASK15, 0, 0}}, {}, 0);  // 1 and 2 are long silent
    ASSERT_EQ(board.hearing.devices.size(), 1U);
    EXPECT_EQ(board.hearing.devices[0].uid, 3U);
    EXPECT_EQ(board.hearing.dropped, 6U);
    EXPECT_EQ(board.forgotten, 2U);  // serve's page says so
    EXPECT_EQ(board_period_ms(board, 1), 0U) << "a forgotten device keeps no period";
    const auto heard_at = board_heard_at(board, board.hearing.devices[0]);
    EXPECT_LE(heard_at, std::chrono::steady_clock::now());
    EXPECT_GE(heard_at, std::chrono::steady_clock::now() - std::chrono::seconds(5));
}

// A device's period is the gap between its datagrams; one heard twice per
// period (over two links) keeps the longer gap, losing an eighth of it per
// short one. Heard once: no period.
TEST(CtlBoard, APeriodIsTheLongRecentGapNotTheEchoOfASecondLink) {
    DeviceBoard board;
    const HeardDevice device{7, {198, 18, 0, 7}, MASK15, 0, 0};
    board_take(board, {device}, {});
    EXPECT_EQ(board_period_ms(board, 7), 0U);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    board_take(board, {device}, {});
    const std::uint32_t period = board_period_ms(board, 7);
    EXPECT_GE(period, 80U);
    EXPECT_LT(period, 5000U);
    board_take(board, {device}, {});  // the same announcement over a second link, at once
    EXPECT_GE(board_period_ms(board, 7), period - period / 8 - 1);
    EXPECT_LT(board_period_ms(board, 7), period);
}

TEST(CtlMerge, ListingOrderIsInterfaceNameThenAddressAsANumber) {
    const std::vector<LocalInterface> interfaces = {{"eth1", "198.51.100.1", {}},
                                                    {"eth0", "203.0.113.1", {}}};
    Hearing hearing;
    merge(hearing, 0, build_announcement({device(1, 10), device(2, 9)}));
    merge(hearing, 1, build_announcement({device(3, 200)}));
    const auto sorted = sorted_devices(hearing, interfaces);
    ASSERT_EQ(sorted.size(), 3U);
    EXPECT_EQ(sorted[0].uid, 3U);  // eth0 first
    EXPECT_EQ(sorted[1].uid, 2U);  // .9 before .10
    EXPECT_EQ(sorted[2].uid, 1U);
}

class CtlListenOnLoopback : public ::testing::Test {
protected:
    std::uint16_t port = testing::free_udp_port();
    std::vector<LocalInterface> loopback = {{"lo", "127.0.0.1", {255, 0, 0, 0}}};
    std::promise<void> listening;
    bool said_listening = false;

    // The listener ticks first once its sockets are bound: from then on no
    // datagram sent to the port is lost, however slow the machine.
    ListenTick tick_when_listening() {
        return {5, [this](const Hearing&) {
                    if (!said_listening) {
                        said_listening = true;
                        listening.set_value();
                    }
                    return false;
                }};
    }

    // Sends `datagrams` once the listener says it listens (at most 10 s on).
    std::thread send_when_listening(std::vector<std::vector<std::uint8_t>> datagrams) {
        return std::thread([this, datagrams] {
            const auto told = listening.get_future().wait_for(std::chrono::seconds(10 * testing::TIME_SCALE));
            if (told != std::future_status::ready) {
                return;  // the counts below fail
            }
            for (const auto& datagram : datagrams) {
                testing::send_datagram(port, datagram);
            }
        });
    }
};

TEST_F(CtlListenOnLoopback, KeepsListeningAfterGarbageAndEndsWhenDone) {
    std::thread sender =
        send_when_listening({testing::from_hex("01 02 03"), std::vector<std::uint8_t>(5000, 0x5a),
                             build_announcement({device(UID_A, 11)}),
                             build_announcement({device(UID_A, 11), device(UID_B, 12)})});
    const ListenTick tick = tick_when_listening();
    Hearing hearing;
    std::string error;
    const auto two_devices = [](const Hearing& so_far) { return so_far.devices.size() >= 2; };
    const int result = listen_for_announcements(loopback, ListenSettings{port, 5000 * testing::TIME_SCALE},
                                                two_devices, tick, hearing, error);
    sender.join();
    ASSERT_EQ(result, LISTEN_OK) << error;
    EXPECT_TRUE(said_listening);
    EXPECT_EQ(hearing.devices.size(), 2U);
    ASSERT_EQ(hearing.tallies.size(), 1U);
    EXPECT_EQ(hearing.tallies[0].invalid, 2U);
    EXPECT_EQ(hearing.tallies[0].announcements, 2U);
    EXPECT_LT(hearing.elapsed_ms, 4000U * testing::TIME_SCALE) << "ended by the predicate, not by the window";
}

TEST_F(CtlListenOnLoopback, ListensTheWholeWindowWithoutAPredicate) {
    constexpr std::uint32_t WINDOW_MS = 600 * testing::TIME_SCALE;
    std::thread sender = send_when_listening({build_announcement({device(UID_C, 13)})});
    const ListenTick tick = tick_when_listening();
    Hearing hearing;
    std::string error;
    ASSERT_EQ(
        listen_for_announcements(loopback, ListenSettings{port, WINDOW_MS}, nullptr, tick, hearing, error),
        LISTEN_OK);
    sender.join();
    EXPECT_EQ(hearing.devices.size(), 1U);
    EXPECT_GE(hearing.elapsed_ms, WINDOW_MS);
}

// The bound and the forgetting are the listening's own, not only the merge's.
TEST_F(CtlListenOnLoopback, TheWindowKeepsItsBoundAndForgetsTheSilent) {
    std::vector<DeviceRecord> flood;
    for (std::uint64_t uid = 0x100; uid < 0x100 + 200; ++uid) {
        flood.push_back(make_device_record(uid, {198, 18, 1, 1}, MASK15));
    }
    std::thread sender = std::thread([this, flood] {
        if (listening.get_future().wait_for(std::chrono::seconds(10 * testing::TIME_SCALE)) !=
            std::future_status::ready) {
            return;
        }
        testing::send_datagram(port, build_announcement({device(UID_A, 11)}));
        testing::send_datagram(port, build_announcement(flood));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        testing::send_datagram(port, build_announcement({device(UID_B, 12)}));
    });
    const ListenTick tick = tick_when_listening();
    Hearing hearing;
    std::string error;
    ListenSettings settings{port, 5000 * testing::TIME_SCALE, 50, 40};
    const auto b_heard = [](const Hearing& so_far) { return find_device(so_far, UID_B) != nullptr; };
    ASSERT_EQ(listen_for_announcements(loopback, settings, b_heard, tick, hearing, error), LISTEN_OK)
        << error;
    sender.join();
    EXPECT_EQ(hearing.dropped, 151U);  // A and 49 of the flood fit
    ASSERT_EQ(hearing.devices.size(), 1U) << "the rest were silent for more than 40 ms";
    EXPECT_EQ(hearing.devices[0].uid, UID_B);
}

TEST_F(CtlListenOnLoopback, HeldPortIsReportedWithInterfaceAndPort) {
    asio::io_context io;
    asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    Hearing hearing;
    std::string error;
    EXPECT_EQ(listen_for_announcements(loopback, ListenSettings{port, 300}, nullptr, hearing, error),
              LISTEN_CANNOT_BIND);
    EXPECT_NE(error.find("lo (127.0.0.1) port " + std::to_string(port)), std::string::npos) << error;
}

// Two users of one process share the port's one listener: one socket per
// interface, each datagram read once, and each user's board bounded by its
// own max_devices. The socket closes with its last user.
TEST_F(CtlListenOnLoopback, TwoUsersShareOneSocketEachWithABoardOfItsOwn) {
    LiveListener wide;
    LiveListener narrow;
    wide.port = port;
    narrow.port = port;
    narrow.max_devices = 1;
    std::string error;
    ASSERT_EQ(start_live_listener(wide, loopback, error), 0) << error;
    ASSERT_EQ(start_live_listener(narrow, loopback, error), 0) << error;
    SharedListenerCounts counts = shared_listener_counts(port);
    EXPECT_EQ(counts.users, 2U);
    EXPECT_EQ(counts.sockets, 1U);

    const auto deadline = [] {
        return std::chrono::steady_clock::now() + std::chrono::seconds(5 * testing::TIME_SCALE);
    };
    const auto shows_a_at = [](std::uint8_t last_octet) {
        return [last_octet](const Hearing& heard) {
            const HeardDevice* a = find_device(heard, UID_A);
            return a != nullptr && a->address[3] == last_octet;
        };
    };
    testing::send_datagram(port, build_announcement({device(UID_A, 11), device(UID_B, 12)}));
    const Hearing wide_heard = board_wait(
        wide.board, [](const Hearing& heard) { return heard.devices.size() == 2; }, deadline(), nullptr);
    EXPECT_EQ(wide_heard.devices.size(), 2U);
    EXPECT_EQ(wide_heard.dropped, 0U);
    const Hearing narrow_heard = board_wait(narrow.board, shows_a_at(11), deadline(), nullptr);
    ASSERT_EQ(narrow_heard.devices.size(), 1U);
    EXPECT_EQ(narrow_heard.dropped, 1U);
    EXPECT_EQ(shared_listener_counts(port).datagrams, 1U);

    stop_live_listener(wide);
    {
        const std::lock_guard<std::mutex> guard(wide.board.lock);
        EXPECT_TRUE(wide.board.ended);
    }
    counts = shared_listener_counts(port);
    EXPECT_EQ(counts.users, 1U);
    EXPECT_EQ(counts.sockets, 1U);
    testing::send_datagram(port, build_announcement({device(UID_A, 13)}));
    EXPECT_TRUE(shows_a_at(13)(board_wait(narrow.board, shows_a_at(13), deadline(), nullptr)));

    stop_live_listener(narrow);
    EXPECT_EQ(shared_listener_counts(port).sockets, 0U);
    // Closed: a program may hold the port alone again.
    asio::io_context io;
    asio::ip::udp::socket alone(io, asio::ip::udp::v4());
    std::error_code ec;
    alone.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    EXPECT_FALSE(ec) << ec.message();
}

// A user that cannot bind is told why and holds nothing; the others listen on.
TEST_F(CtlListenOnLoopback, AUserThatCannotBindHoldsNothing) {
    LiveListener first;
    first.port = port;
    std::string error;
    ASSERT_EQ(start_live_listener(first, loopback, error), 0) << error;
    LiveListener second;
    second.port = port;
    const std::vector<LocalInterface> two = {loopback[0], {"nowhere", "not-an-address", {}, 1}};
    EXPECT_EQ(start_live_listener(second, two, error), 1);
    EXPECT_EQ(error.rfind("cannot listen on nowhere (not-an-address) port " + std::to_string(port), 0), 0U)
        << error;
    const SharedListenerCounts counts = shared_listener_counts(port);
    EXPECT_EQ(counts.users, 1U);
    EXPECT_EQ(counts.sockets, 1U);
    stop_live_listener(first);
}

}  // namespace
}  // namespace devip::ctl
