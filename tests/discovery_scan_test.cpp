// Listeners on loopback receiving real datagrams.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "discovery/announcement.hpp"
#include "discovery/scan.hpp"
#include "support/test_support.hpp"

namespace devip {
namespace {

using Clock = std::chrono::steady_clock;

// A table whose every byte shows whether a scan wrote it.
struct MarkedTable {
    DeviceTable table;
    MarkedTable() {
        table.count = 0xEE;
        for (auto& slot : table.slots) {
            slot.bytes.fill(0xAB);
        }
        table.local_address = {1, 1, 1, 1};
        table.local_mask = {2, 2, 2, 2};
    }
    // The count is not among the targets: scan_addresses takes it as an argument of its own.
    ScanTargets targets() { return {table.slots, table.local_address, table.local_mask}; }
};

// The last address byte is 10 + i, which fits a byte up to 246 records; the longest list here,
// 200, ends at 198.18.1.209.
std::vector<DeviceRecord> records(std::uint64_t first_uid, std::size_t count) {
    std::vector<DeviceRecord> list;
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back(make_device_record(first_uid + i, {198, 18, 1, static_cast<std::uint8_t>(10 + i)},
                                          {255, 255, 0, 0}));
    }
    return list;
}

// Calls `send` every 50 ms from 50 ms on, while `running` holds, at most 100 times.
template <typename Send>
void repeat_until_done(const std::atomic<bool>& running, Send send) {
    // 100 rounds of 50 ms last 5 s, more than the longest window used here (3000 ms), so the
    // sender does not run out before the scan ends.
    for (int sent = 0; sent < 100 && running; ++sent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Checked again because the scan may have ended during the sleep.
        if (running) {
            send();
        }
    }
}

class ScanOnLoopback : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so each asks for its own free port. The 600 is the
    // window in milliseconds, room for about eleven sends.
    ScanSettings settings{testing::free_udp_port(), 600};

    // Scans 127.0.0.1 while `datagram` (if any) is sent to it until the scan
    // ends: a listener reads one datagram, so the copies after the first only
    // cover a listener that was slow to bind.
    std::chrono::milliseconds scan_with(const std::vector<std::uint8_t>* datagram, MarkedTable& marked) {
        const auto start = Clock::now();
        std::atomic<bool> scanning{true};
        std::thread sender;
        if (datagram != nullptr) {
            sender = std::thread([&] {
                repeat_until_done(scanning, [&] { testing::send_datagram(settings.port, *datagram); });
            });
        }
        scan_addresses({"127.0.0.1"}, settings, marked.table.count, marked.targets());
        // The flag must be cleared before the join, or the join would wait until the sender has
        // used up its 100 rounds. The join itself must come before the return, because the thread
        // refers to the local flag and the caller's datagram.
        scanning = false;
        if (sender.joinable()) {
            sender.join();
        }
        // Taken after the join, so the result can include up to one 50 ms sleep of the sender.
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
};

TEST_F(ScanOnLoopback, ValidAnnouncementFillsSlotsCountAndAddress) {
    // A long window, so that ending it early shows even where the mask
    // lookup starts a slow program (ipconfig under Wine).
    settings.window_ms = 3000;
    const auto datagram = build_announcement(records(0xA0, 3));
    MarkedTable marked;
    const auto elapsed = scan_with(&datagram, marked);
    EXPECT_EQ(marked.table.count, 3);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(record_uid(marked.table.slots[i]), 0xA0 + i);
        EXPECT_EQ(record_address(marked.table.slots[i]),
                  (Ipv4Bytes{198, 18, 1, static_cast<std::uint8_t>(10 + i)}));
    }
    EXPECT_EQ(marked.table.slots[3].bytes[0], 0xAB) << "slots past N keep what they held";
    EXPECT_EQ(marked.table.local_address, (Ipv4Bytes{127, 0, 0, 1}));
    EXPECT_LT(elapsed.count(), 2000) << "a received datagram ends the window at once";
}

TEST_F(ScanOnLoopback, LoopbackMaskFromTheInterfaceText) {
    if (testing::test_host() != testing::TestHost::POSIX) {
        GTEST_SKIP()
            << "ipconfig on Windows lists no loopback interface, and Wine's ipconfig prints no subnet "
               "masks at all: 127.0.0.1 has no mask in the text";
    }
    const auto datagram = build_announcement(records(0xA0, 1));
    MarkedTable marked;
    scan_with(&datagram, marked);
    EXPECT_EQ(marked.table.local_mask, (Ipv4Bytes{255, 0, 0, 0}));
}

TEST_F(ScanOnLoopback, RejectedOrEmptyDatagrams) {
    auto bad_crc = build_announcement(records(0xB0, 2));
    // Two records make 69 bytes with the CRC at 65 to 68; this flips one bit of byte 67 and leaves
    // the records intact.
    bad_crc[bad_crc.size() - 2] ^= 0x40;
    auto trailing = build_announcement(records(0xC0, 1));
    trailing.insert(trailing.end(), 40, 0x55);
    const struct {
        const char* name;
        std::vector<std::uint8_t> datagram;
        std::uint8_t count;
        bool written;
    } cases[] = {
        {"bad crc", bad_crc, 0, false},
        {"empty datagram: valid, no devices", {}, 0, true},
        {"one byte N = 1: bad crc", {0x01}, 0, false},
        {"bytes after the crc", trailing, 1, true},
        {"N = 200 in a datagram longer than the buffer", build_announcement(records(0xF0, 200)), 0, false},
    };
    for (const auto& c : cases) {
        MarkedTable marked;
        scan_with(&c.datagram, marked);
        EXPECT_EQ(marked.table.count, c.count) << c.name;
        EXPECT_EQ(marked.table.local_address == (Ipv4Bytes{127, 0, 0, 1}), c.written) << c.name;
        if (!c.written) {
            EXPECT_EQ(marked.table.slots[0].bytes[0], 0xAB) << c.name;
        }
    }
}

TEST_F(ScanOnLoopback, SilentAddressEndsWithItsWindow) {
    MarkedTable marked;
    const auto elapsed = scan_with(nullptr, marked);
    EXPECT_EQ(marked.table.count, 0);
    EXPECT_EQ(marked.table.local_address, (Ipv4Bytes{1, 1, 1, 1}));
    // The lower bound proves that the whole 600 ms window was waited out; the upper one leaves 900
    // ms for a slow machine.
    EXPECT_GE(elapsed.count(), 600);
    EXPECT_LT(elapsed.count(), 1500);
}

TEST_F(ScanOnLoopback, HeldPortEndsOnlyThatListenerWithAReason) {
    // Bound before the scan starts and held until the test ends, so the listener's own bind has to
    // fail.
    asio::io_context io;
    asio::ip::udp::socket holder(
        io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), settings.port));
    MarkedTable marked;
    std::vector<std::string> writes;
    {
        testing::CaptureWrites capture(std::cerr);
        scan_with(nullptr, marked);
        writes = capture.pieces();
    }
    EXPECT_EQ(marked.table.count, 0);
    ASSERT_EQ(writes.size(), 1U) << "one line, written whole, so that parallel listeners cannot interleave";
    EXPECT_TRUE(testing::whole_lines(writes)) << writes[0];
    EXPECT_NE(writes[0].find("127.0.0.1"), std::string::npos) << writes[0];
    EXPECT_NE(writes[0].find("port " + std::to_string(settings.port)), std::string::npos) << writes[0];
}

TEST_F(ScanOnLoopback, TwoAnnouncingAddressesLeaveOneCompleteResult) {
    if (testing::test_host() == testing::TestHost::WINE) {
        GTEST_SKIP()
            << "Wine binds a UDP socket meant for one address to its whole interface, so the listeners on "
               "127.0.0.1 and 127.0.0.2 contend for one port and one hears the other's datagram";
    }
    // 127.0.0.2 is on lo too: the listener that binds first holds lo's port
    // and hears whichever datagram comes first; the other cannot bind and says so.
    const auto first = build_announcement(records(0xD0, 2));
    const auto second = build_announcement(records(0xE0, 4));
    MarkedTable marked;
    std::atomic<bool> scanning{true};
    std::thread sender([&] {
        repeat_until_done(scanning, [&] {
            testing::send_datagram(settings.port, first, "127.0.0.1");
            testing::send_datagram(settings.port, second, "127.0.0.2");
        });
    });
    {
        // A listener that cannot bind reports it, which is expected here, so the text is caught
        // and not checked.
        testing::CaptureStream quiet(std::cerr);
        scan_addresses({"127.0.0.1", "127.0.0.2"}, settings, marked.table.count, marked.targets());
    }
    scanning = false;
    sender.join();
    // This has to be an ASSERT: the next line takes every count other than 2 for the second
    // announcement.
    ASSERT_TRUE(marked.table.count == 2 || marked.table.count == 4) << int(marked.table.count);
    const bool first_won = marked.table.count == 2;
    EXPECT_EQ(record_uid(marked.table.slots[0]), first_won ? 0xD0U : 0xE0U);
    EXPECT_EQ(marked.table.local_address, (first_won ? Ipv4Bytes{127, 0, 0, 1} : Ipv4Bytes{127, 0, 0, 2}));
}

TEST(Scan, NoAddressesStartsNoListenerAndCountsZero) {
    MarkedTable marked;
    const auto start = Clock::now();
    scan_addresses({}, ScanSettings{}, marked.table.count, marked.targets());
    // The count went from 0xEE to 0 with no listener running, so clearing it does not depend on
    // one.
    EXPECT_EQ(marked.table.count, 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
}

TEST(Scan, UnparsableAddressEndsThatListener) {
    MarkedTable marked;
    testing::CaptureStream capture(std::cerr);
    // The bad address does not make the call throw: it is named on std::cerr, and the count still
    // ends at 0.
    scan_addresses({"not-an-address"}, ScanSettings{testing::free_udp_port(), 100}, marked.table.count,
                   marked.targets());
    EXPECT_EQ(marked.table.count, 0);
    EXPECT_NE(capture.text().find("not-an-address"), std::string::npos);
}

}  // namespace
}  // namespace devip
