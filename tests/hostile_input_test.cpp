// Bad typing and worn-out resources: the dialogues end on any input, and
// many scans and commands leave no thread or descriptor behind.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "commands/commands.hpp"
#include "console/dialogues.hpp"
#include "console/modes.hpp"
#include "discovery/scan.hpp"
#include "support/test_support.hpp"

namespace devip {
namespace {

// Orders the dialogues would have sent.
int orders = 0;
int count_ip(std::uint64_t, const Ipv4Bytes&, const Ipv4Bytes&) { return ++orders, 0; }
int count_dhcp(std::uint64_t, bool) { return ++orders, 0; }

TEST(HostileInput, EveryDialogueEndsOnAnyInput) {
    std::mt19937 random(7);
    std::string garbage(64 * 1024, '\0');
    for (auto& c : garbage) {
        c = static_cast<char>(random());
    }
    std::string yes_forever;
    for (int i = 0; i < 20000; ++i) {
        yes_forever += "y\n";
    }
    const struct {
        const char* name;
        std::string input;
    } inputs[] = {
        {"nothing", ""},
        {"binary garbage", garbage},
        {"one line of a megabyte", std::string(1 << 20, '7') + "\n"},
        {"yes to every question", yes_forever},
        {"nul bytes", std::string(1000, '\0')},
    };
    DeviceTable table;
    table.count = 3;
    using DialogueFunction = int (*)(DialogueContext&);
    for (DialogueFunction dialogue : {DialogueFunction{set_ip_dialogue}, DialogueFunction{root_ip_dialogue},
                                      DialogueFunction{dhcp_dialogue}}) {
        for (const auto& input : inputs) {
            std::istringstream in(input.input);
            std::ostringstream out;
            DialogueContext context{in, out, table, {count_ip, count_ip, count_dhcp}};
            orders = 0;
            // None of these holds a valid address and mask, nor a DHCP word: the
            // dialogue runs to the end of the input and stops without an order.
            EXPECT_EQ(dialogue(context), DIALOGUE_STOP) << input.name;
            EXPECT_EQ(orders, 0) << input.name;
            EXPECT_LT(out.str().size(), 64U << 20) << input.name;
        }
    }
}

std::size_t entries(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

TEST(ResourceHygiene, HundredScansAndCommandsLeaveNothingBehind) {
    if (testing::test_host() != testing::TestHost::POSIX) {
        GTEST_SKIP() << "Windows has handles, not /proc descriptors; under Wine /proc counts Wine's own";
    }
    if (!std::filesystem::exists("/proc/self/fd")) {
        GTEST_SKIP() << "no /proc on this host to count descriptors and threads";
    }
    DeviceTable table;
    const ScanSettings scan{testing::free_udp_port(), 5};
    CommandSettings command;
    command.local_port = testing::free_udp_port();
    command.peer = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), testing::free_udp_port());
    command.data_retries = 0;  // one DATA, one short wait: the peer is silent
    command.data_timeout_ms = 2;
    const auto scan_and_command = [&] {
        scan_addresses({"127.0.0.1", "127.0.0.2"}, scan, table.count,
                       {table.slots, table.local_address, table.local_mask});
        return run_config_command(dhcp_order(1, false), {"127.0.0.1"}, command);
    };
    testing::CaptureStream quiet(std::cerr);  // 127.0.0.2 shares lo's port with 127.0.0.1
    // A first round outside the count: runtimes (a sanitizer's, the C library's)
    // start helpers of their own on first use.
    ASSERT_EQ(scan_and_command(), 10065);
    const std::size_t descriptors = entries("/proc/self/fd");
    const std::size_t threads = entries("/proc/self/task");
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(scan_and_command(), 10065);
    }
    EXPECT_EQ(entries("/proc/self/fd"), descriptors);
    // A joined thread can linger in /proc for a moment while the kernel reaps it.
    for (int wait = 0; wait < 100 && entries("/proc/self/task") > threads; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(entries("/proc/self/task"), threads);
}

}  // namespace
}  // namespace devip
