// What the platform layer and the networking library give devip on each host:
// the local address list, the interface text, and datagrams longer than a
// receive buffer.

#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "discovery/local_interfaces.hpp"
#include "support/test_support.hpp"

namespace devip {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

TEST(LocalAddresses, EveryEntryIsDottedIpv4AsTheLibraryWritesIt) {
    for (const auto& text : list_local_ipv4()) {
        std::error_code ec;
        const auto address = asio::ip::make_address_v4(text, ec);
        ASSERT_FALSE(ec) << text;
        EXPECT_EQ(address.to_string(), text);
    }
}

TEST(InterfaceText, IsTheWholeIpconfigOutputWithItsLineEnds) {
    if (testing::test_host() == testing::TestHost::POSIX) {
        GTEST_SKIP() << "POSIX hosts build the interface text from getifaddrs; ipconfig is Windows' program";
    }
    const auto file = std::filesystem::temp_directory_path() / "devip-ipconfig.txt";
    ASSERT_EQ(std::system(("ipconfig > \"" + file.string() + "\"").c_str()), 0);
    std::ostringstream expected;
    expected << std::ifstream(file).rdbuf();
    std::filesystem::remove(file);

    std::string text = "left from before";
    ASSERT_EQ(platform::read_interface_text(text), 0);
    EXPECT_GT(text.size(), 127U) << "more than one piece of the pipe";
    EXPECT_EQ(text, expected.str());
}

// Windows completes an overlapped receive of a too-long datagram that is
// already waiting both at once (WSAEMSGSIZE) and through the completion port.
// A library that then completes it itself as well leaves a second completion
// behind, which ends the next receive with the stale result (or runs on freed
// memory). The devip build must hand every receive over exactly once.
TEST(LongDatagram, WaitingBeforeTheReceiveCompletesItOnceWithTheFirstBytes) {
    asio::io_context io;
    udp::socket receiver(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::vector<std::uint8_t> long_datagram(26, 0x42);
    const std::vector<std::uint8_t> next_datagram(4, 0x17);
    testing::send_datagram(receiver.local_endpoint().port(), long_datagram);
    for (int i = 0; i < 100 && receiver.available() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(receiver.available(), 0U) << "the datagram never arrived";

    std::array<std::uint8_t, 32> area{};
    area.fill(0xEE);
    udp::endpoint sender;
    int completions = 0;
    std::error_code first_error;
    receiver.async_receive_from(asio::buffer(area.data(), 25), sender,
                                [&](const std::error_code& error, std::size_t) {
                                    ++completions;
                                    first_error = error;
                                });
    io.run_for(500ms);
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(first_error) << first_error.message();
    EXPECT_EQ(area[0], 0x42);
    EXPECT_EQ(area[24], 0x42);
    EXPECT_EQ(area[25], 0xEE) << "nothing written past the buffer";

    // The socket serves on: the next datagram comes whole.
    testing::send_datagram(receiver.local_endpoint().port(), next_datagram);
    std::size_t received = 0;
    receiver.async_receive_from(asio::buffer(area), sender,
                                [&](const std::error_code&, std::size_t bytes) { received = bytes; });
    io.restart();
    io.run_for(2s);
    EXPECT_EQ(received, next_datagram.size()) << "a stale completion ended this receive";
    EXPECT_EQ(area[0], 0x17);
}

}  // namespace
}  // namespace devip
