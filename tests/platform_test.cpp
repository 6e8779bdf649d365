// What the platform layer and the networking library give devip on each host:
// the local address list, the interface text, datagrams longer than a
// receive buffer, and who holds a port.

#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Whether `holders` names this process, by its id and its program's name
// ("platform_test", "platform_test.exe").
bool names_this_process(const std::vector<platform::PortHolder>& holders) {
    return std::any_of(holders.begin(), holders.end(), [](const platform::PortHolder& holder) {
        return holder.pid == testing::this_process_id() && holder.name.rfind("platform_test", 0) == 0;
    });
}

// `holders` as "name (pid N)" each, for a failure's message.
std::string holders_seen(const std::vector<platform::PortHolder>& holders) {
    std::string text = "this process is " + std::to_string(testing::this_process_id()) + "; seen:";
    for (const auto& holder : holders) {
        text += " " + holder.name + " (pid " + std::to_string(holder.pid) + ")";
    }
    return text;
}

// Whether every holder in `holders` is this process: no other listens on a
// port that the system just gave it.
bool only_this_process(const std::vector<platform::PortHolder>& holders) {
    return std::all_of(holders.begin(), holders.end(), [](const platform::PortHolder& holder) {
        return holder.pid == testing::this_process_id();
    });
}

// A TCP socket holds its port for tcp_port_holders only while it listens, on
// either family; a UDP socket holds its port for udp_port_holders alone.
// Wine's tables name no owner (0): there nothing may be named but this
// process, and a socket that does not listen not even that.
TEST(PortHolders, NameThisProcessForItsListenersAndItsUdpSocket) {
    const bool owners_told = testing::test_host() != testing::TestHost::WINE;
    asio::io_context io;
    const struct {
        const char* name;
        const char* address;
        bool listens;
    } cases[] = {
        {"an IPv4 listener", "127.0.0.1", true},
        {"an IPv6 listener", "::1", true},
        {"bound, not listening", "127.0.0.1", false},
    };
    for (const auto& test : cases) {
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(test.address), 0);
        asio::ip::tcp::acceptor acceptor(io);
        std::error_code ec;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) {
            acceptor.bind(endpoint, ec);
        }
        if (ec && endpoint.address().is_v6()) {
            std::cout << "no IPv6 loopback here (" << ec.message() << "): " << test.name << " left out\n";
            continue;
        }
        ASSERT_FALSE(ec) << test.name << ": " << ec.message();
        if (test.listens) {
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
            ASSERT_FALSE(ec) << test.name << ": " << ec.message();
        }
        const auto port = acceptor.local_endpoint().port();
        const auto holders = platform::tcp_port_holders(port);
        EXPECT_TRUE(only_this_process(holders)) << test.name << ": " << holders_seen(holders);
        if (owners_told || !test.listens) {
            EXPECT_EQ(names_this_process(holders), test.listens)
                << test.name << ": " << holders_seen(holders);
        }
    }

    udp::socket receiver(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = receiver.local_endpoint().port();
    const auto holders = platform::udp_port_holders(port);
    EXPECT_TRUE(only_this_process(holders)) << holders_seen(holders);
    if (owners_told) {
        EXPECT_TRUE(names_this_process(holders)) << holders_seen(holders);
    }
    EXPECT_FALSE(names_this_process(platform::tcp_port_holders(port)));
}

}  // namespace
}  // namespace devip
