// The configuration commands against a device played on loopback with the
// project's own exchange engine, with the waits shortened.

#include "commands/commands.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "exchange/engine.hpp"
#include "support/test_support.hpp"

namespace devip {
namespace {

constexpr std::uint64_t DEVICE_UID = 0x1122334455667788ULL;

TEST(ConfigOrders, ByteExact) {
    const auto ip = ip_order(DEVICE_UID, {192, 168, 1, 100}, {255, 255, 255, 0});
    EXPECT_EQ(std::vector<std::uint8_t>(ip.bytes.begin(), ip.bytes.end()),
              testing::from_hex("00"                       // CMD_SET_IP
                                "00"                       // status 0
                                "00 00 00 00 00 00"        // reserved
                                "88 77 66 55 44 33 22 11"  // UID, least significant byte first
                                "c0 a8 01 64"              // 192.168.1.100
                                "ff ff ff 00"));           // 255.255.255.0
    const auto root = root_ip_order(DEVICE_UID, {10, 0, 0, 1}, {255, 0, 0, 0});
    EXPECT_EQ(root.bytes[0], CMD_SET_ROOT_IP);
    EXPECT_EQ(root.bytes[16], 10);
    EXPECT_EQ(root.bytes[23], 0);

    const auto dhcp_on = dhcp_order(DEVICE_UID, false);
    const auto dhcp_off = dhcp_order(DEVICE_UID, true);
    EXPECT_EQ(dhcp_on.bytes[0], 4);
    EXPECT_EQ(dhcp_on.bytes[1], 6) << "false switches DHCP on";
    EXPECT_EQ(dhcp_off.bytes[0], 4);
    EXPECT_EQ(dhcp_off.bytes[1], 0);
    for (std::size_t i = 16; i < 24; ++i) {
        EXPECT_EQ(dhcp_on.bytes[i], 0) << "no address in a DHCP order";
    }
}

TEST(OutcomeToResult, Codes) {
    EXPECT_EQ(outcome_to_result(0), 0);
    EXPECT_EQ(outcome_to_result(2), 10065);
    EXPECT_EQ(outcome_to_result(13), 10076);
    EXPECT_EQ(outcome_to_result(127), 10190);
    EXPECT_EQ(outcome_to_result(-1), 10071);
    EXPECT_EQ(outcome_to_result(-128), 10198);
}

// A device on 127.0.0.1 that takes one order and answers with `reply`
// (or not at all), on its own thread.
class LoopbackDevice {
public:
    explicit LoopbackDevice(std::uint16_t command_port)
        : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
          devip_(asio::ip::make_address_v4("127.0.0.1"), command_port) {}

    std::uint16_t port() const { return socket_.local_endpoint().port(); }

    // Takes one order and answers it; then, for `listen_after_ms`, counts
    // whether a second order arrives.
    void serve(std::optional<std::vector<std::uint8_t>> reply, std::uint32_t listen_after_ms = 0) {
        worker_ = std::thread([this, reply, listen_after_ms] {
            ExchangeSession session;
            session.io = &io_;
            session.socket = &socket_;
            session.peer = &devip_;
            session.device_uid = DEVICE_UID;
            session.data_retries = 1;
            session.data_timeout_ms = 2000;
            session.close_retries = 3;
            session.retry_timeout_ms = 40;
            order_.assign(CONFIG_COMMAND_SIZE, 0xEE);
            received_ = receive_message(session, order_);
            if (received_ == EXCHANGE_OK && reply) {
                sent_ = send_message(session, *reply);
            }
            if (listen_after_ms != 0) {
                session.data_timeout_ms = listen_after_ms;
                std::vector<std::uint8_t> second(CONFIG_COMMAND_SIZE, 0);
                second_order_ = receive_message(session, second) != EXCHANGE_NO_DATA;
            }
        });
    }
    void join() {
        if (worker_.joinable()) {
            worker_.join();
        }
    }
    ~LoopbackDevice() { join(); }

    int received_ = -1;
    int sent_ = -1;
    bool second_order_ = false;
    std::vector<std::uint8_t> order_;

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint devip_;
    std::thread worker_;
};

class CommandOnLoopback : public ::testing::Test {
protected:
    CommandSettings settings;
    LoopbackDevice device{0};

    CommandOnLoopback() : device(settings.local_port = testing::free_udp_port()) {
        settings.peer = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), device.port());
        settings.data_timeout_ms = 40;
        settings.retry_timeout_ms = 40;
        settings.reply_timeout_ms = 100;
    }

    static std::vector<std::uint8_t> reply_with_status(std::uint8_t status) {
        auto reply = ip_order(DEVICE_UID, {0, 0, 0, 0}, {0, 0, 0, 0});
        reply.bytes[COMMAND_STATUS_OFFSET] = status;
        return {reply.bytes.begin(), reply.bytes.end()};
    }
};

TEST_F(CommandOnLoopback, StatusBytesBecomeResultCodes) {
    const struct {
        std::uint8_t status;
        int result;
    } cases[] = {{0, 0},      {1, 10065},   {2, 10065},    {3, 10066},
                 {13, 10076}, {127, 10190}, {0x80, 10198}, {0xFF, 10071}};
    for (const auto& c : cases) {
        LoopbackDevice device(settings.local_port);
        settings.peer = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), device.port());
        device.serve(reply_with_status(c.status));
        const auto order = ip_order(DEVICE_UID, {198, 18, 0, 5}, {255, 254, 0, 0});
        EXPECT_EQ(run_config_command(order, {"127.0.0.1"}, settings), c.result) << int(c.status);
        device.join();
        EXPECT_EQ(device.order_, std::vector<std::uint8_t>(order.bytes.begin(), order.bytes.end()));
    }
}

// A reply must reach the status byte: a shorter one would leave the order's
// own status 0 there and read as success, so it counts as no reply.
TEST_F(CommandOnLoopback, ReplyTooShortForAStatusIsNoReply) {
    const struct {
        std::vector<std::uint8_t> reply;
        int result;
    } cases[] = {
        {{}, 10076},
        {{0x06}, 10076},
        {{0x06, 0x03}, 10066},
        {{0x06, 0x00}, 0},
    };
    for (const auto& c : cases) {
        LoopbackDevice device(settings.local_port);
        settings.peer = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), device.port());
        device.serve(c.reply);
        EXPECT_EQ(run_config_command(dhcp_order(DEVICE_UID, true), {"127.0.0.1"}, settings), c.result);
    }
}

// Two local addresses that both reach the device: once the order is
// delivered the command ends, whatever the reply says, so exactly one order
// goes out. (A status of 1 once looked like "not delivered" and sent the
// reply's bytes as a second order from the next address.)
TEST_F(CommandOnLoopback, DeliveryEndsTheCommandWhateverTheReply) {
    const struct {
        std::optional<std::uint8_t> status;  // none: the device never replies
        int result;
    } cases[] = {{1, 10065}, {2, 10065}, {13, 10076}, {std::nullopt, 10076}};
    for (const auto& c : cases) {
        LoopbackDevice device(settings.local_port);
        settings.peer = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), device.port());
        device.serve(c.status ? std::optional(reply_with_status(*c.status)) : std::nullopt, 600);
        const auto order = ip_order(DEVICE_UID, {198, 18, 0, 5}, {255, 254, 0, 0});
        EXPECT_EQ(run_config_command(order, {"127.0.0.1", "127.0.0.2"}, settings), c.result)
            << (c.status ? int(*c.status) : -1);
        device.join();
        EXPECT_EQ(device.received_, EXCHANGE_OK);
        EXPECT_FALSE(device.second_order_)
            << "a second order went out, status " << (c.status ? int(*c.status) : -1);
    }
}

TEST_F(CommandOnLoopback, DeliveredButNoReplyGives10076) {
    device.serve(std::nullopt);
    EXPECT_EQ(run_config_command(dhcp_order(DEVICE_UID, false), {"127.0.0.1"}, settings), 10076);
    device.join();
    EXPECT_EQ(device.received_, EXCHANGE_OK);
}

TEST_F(CommandOnLoopback, NothingDeliveredGives10065) {
    // No local address at all; then a silent device.
    EXPECT_EQ(run_config_command(dhcp_order(DEVICE_UID, false), {}, settings), 10065);
    EXPECT_EQ(run_config_command(dhcp_order(DEVICE_UID, false), {"127.0.0.1"}, settings), 10065);
}

TEST_F(CommandOnLoopback, UnusableAddressIsPassedOverWithAReason) {
    if (testing::test_host() == testing::TestHost::WINE) {
        GTEST_SKIP()
            << "Wine binds a UDP socket to an address that no interface holds (Windows refuses it), so "
               "203.0.113.77 is not passed over";
    }
    device.serve(reply_with_status(0));
    testing::CaptureStream capture(std::cerr);
    EXPECT_EQ(run_config_command(dhcp_order(DEVICE_UID, false), {"203.0.113.77", "127.0.0.1"}, settings), 0);
    EXPECT_NE(capture.text().find("203.0.113.77"), std::string::npos) << capture.text();
}

TEST_F(CommandOnLoopback, HeldPortEndsTheCommandWith10065) {
    asio::io_context io;
    asio::ip::udp::socket holder(io,
                                 asio::ip::udp::endpoint(asio::ip::address_v4::any(), settings.local_port));
    testing::CaptureWrites capture(std::cerr);
    EXPECT_EQ(run_config_command(dhcp_order(DEVICE_UID, false), {"127.0.0.1"}, settings), 10065);
    const auto writes = capture.pieces();
    ASSERT_EQ(writes.size(), 1U) << "one line, written whole";
    EXPECT_TRUE(testing::whole_lines(writes)) << writes[0];
    EXPECT_NE(writes[0].find(std::to_string(settings.local_port)), std::string::npos) << writes[0];
}

}  // namespace
}  // namespace devip
