// The process's exchange hub against a fleet of devices played on one
// loopback socket, with the waits shortened.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/byte_order.hpp"
#include "ctl/core/exchange_hub.hpp"
#include "exchange/frame.hpp"
#include "exchange/machine.hpp"
#include "support/test_support.hpp"

namespace devip::ctl {
namespace {

using Udp = asio::ip::udp;

// Waits long enough for 64 exchanges at once on a slow machine (a sanitizer
// build, an emulator), short enough for the failure cases.
const ExchangeTiming DEVICE_TIMING{1, 2000, 3, 250};

// Devices behind one socket: each UID takes its orders one at a time and
// answers each with the status `status_of` gives it (or stays silent for 255).
class Fleet {
public:
    explicit Fleet(std::uint16_t hub_port, std::function<std::uint8_t(std::uint64_t)> status_of)
        : socket_(io_, Udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
          hub_(asio::ip::make_address_v4("127.0.0.1"), hub_port),
          status_of_(std::move(status_of)) {
        socket_.non_blocking(true);
        socket_.set_option(asio::socket_base::receive_buffer_size(1 << 20));
        thread_ = std::thread([this] { run(); });
    }
    ~Fleet() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }

    // Orders taken per UID.
    std::map<std::uint64_t, int> orders() {
        const std::lock_guard<std::mutex> guard(lock_);
        return orders_;
    }
    // From a socket of its own: the fleet's is its thread's alone.
    void send(const std::vector<std::uint8_t>& frame) {
        Udp::socket stray(io_, Udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        stray.send_to(asio::buffer(frame), hub_);
    }

private:
    enum class State { idle, taking, replying };
    struct Device {
        ExchangeMachine machine;
        State state = State::idle;
    };

    void flush(Outbox& out) {
        for (const auto& frame : out) {
            std::error_code ignored;
            socket_.send_to(asio::buffer(frame), hub_, 0, ignored);
        }
        out.clear();
    }

    // After a phase ends: an order taken is answered (unless silent), a reply sent frees the device.
    void step(std::uint64_t uid, Device& device, Outbox& out) {
        if (device.state == State::idle || !device.machine.finished) {
            return;
        }
        const std::uint8_t status = status_of_(uid);
        if (device.state == State::taking && device.machine.result == EXCHANGE_OK && status != 255) {
            auto reply = device.machine.payload;
            reply[COMMAND_STATUS_OFFSET] = status;
            device.state = State::replying;
            start_sending(device.machine, uid, DEVICE_TIMING, reply, ExchangeClock::now(), out);
            return;
        }
        device.state = State::idle;
    }

    void run() {
        std::map<std::uint64_t, Device> devices;
        std::array<std::uint8_t, 2048> buffer{};
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stop_ && std::chrono::steady_clock::now() < give_up) {
            Outbox out;
            Udp::endpoint from;
            std::error_code ec;
            // Everything that is waiting before a pause: a sleep may last far longer than asked.
            const std::size_t size = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
            std::uint64_t uid = 0;
            if (!ec && read_u64_le(buffer.data(), size, FRAME_UID_OFFSET, uid)) {
                Device& device = devices[uid];
                const auto now = ExchangeClock::now();
                if (buffer[0] == FRAME_DATA && device.state == State::idle) {
                    device.state = State::taking;
                    start_receiving(device.machine, uid, DEVICE_TIMING, CONFIG_COMMAND_SIZE, now, out);
                    const std::lock_guard<std::mutex> guard(lock_);
                    ++orders_[uid];
                }
                exchange_heard(device.machine, buffer.data(), size, now, out);
                step(uid, device, out);
            }
            if (ec == asio::error::would_block) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            } else if (!ec) {
                flush(out);
                continue;
            }
            for (auto& [id, device] : devices) {
                exchange_tick(device.machine, ExchangeClock::now(), out);
                step(id, device, out);
            }
            flush(out);
        }
    }

    asio::io_context io_;
    Udp::socket socket_;
    Udp::endpoint hub_;
    std::function<std::uint8_t(std::uint64_t)> status_of_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::map<std::uint64_t, int> orders_;
    std::thread thread_;
};

struct HubOnLoopback : ::testing::Test {
    std::uint16_t port = testing::free_udp_port();
    CommandSettings settings;
    std::vector<LocalAddress> from{{"127.0.0.1", 0}};

    void aim(const Fleet& fleet) {
        settings.local_port = port;
        settings.peer = Udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), fleet.port());
        settings.data_timeout_ms = 250;
        settings.retry_timeout_ms = 250;
        settings.reply_timeout_ms = 1000;
    }
    std::shared_ptr<ExchangeHub> hub() { return acquire_exchange_hub(port, settings.peer); }

    // Carries one order to each UID at once; returns the reports by UID.
    std::map<std::uint64_t, CommandReport> carry_all(ExchangeHub& hub,
                                                     const std::vector<std::uint64_t>& uids) {
        std::mutex lock;
        std::condition_variable all_done;
        std::map<std::uint64_t, CommandReport> reports;
        for (const auto uid : uids) {
            hub_carry(hub, ip_order(uid, {198, 18, 0, 9}, {255, 254, 0, 0}), from, settings, {},
                      [&, uid](const CommandReport& report) {
                          const std::lock_guard<std::mutex> guard(lock);
                          reports.emplace(uid, report);
                          all_done.notify_all();
                      });
        }
        std::unique_lock<std::mutex> guard(lock);
        all_done.wait_for(guard, std::chrono::seconds(20), [&] { return reports.size() == uids.size(); });
        return reports;
    }
};

TEST_F(HubOnLoopback, SixtyFourExchangesAtOnceEachGetTheirOwnReply) {
    Fleet fleet(port, [](std::uint64_t uid) { return static_cast<std::uint8_t>(uid % 4 == 3 ? 3 : 0); });
    aim(fleet);
    const auto shared = hub();
    std::vector<std::uint64_t> uids;
    for (std::uint64_t i = 0; i < 64; ++i) {
        uids.push_back(0xc0ffee0000000000ULL + i);
    }
    const auto reports = carry_all(*shared, uids);
    ASSERT_EQ(reports.size(), uids.size());
    for (const auto& [uid, report] : reports) {
        EXPECT_TRUE(report.delivered) << std::hex << uid;
        EXPECT_TRUE(report.replied) << std::hex << uid;
        EXPECT_EQ(report.result, uid % 4 == 3 ? 10066 : 0) << std::hex << uid;
        EXPECT_EQ(report.local_address, "127.0.0.1");
    }
    // Each frame went to its own exchange: none was left over.
    EXPECT_EQ(hub_counts(*shared).dropped, 0U);
    // Another holder of the same port gets the same hub.
    EXPECT_EQ(hub().get(), shared.get());
}

TEST_F(HubOnLoopback, OrdersForOneDeviceTakeTurnsAndStrayFramesAreCounted) {
    Fleet fleet(port, [](std::uint64_t) { return static_cast<std::uint8_t>(0); });
    aim(fleet);
    const auto shared = hub();
    const std::uint64_t uid = 0xc0ffee00000000a1ULL;
    const auto reports = carry_all(*shared, {uid, uid + 1});
    ASSERT_EQ(reports.size(), 2U);
    // Three orders to one device at once: each waits for the one before to end,
    // or they would answer each other's frames.
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&] {
            const auto report = hub_carry_and_wait(*shared, ip_order(uid, {198, 18, 0, 9}, {255, 254, 0, 0}),
                                                   from, settings, {});
            ok += report.result == 0 ? 1 : 0;
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(ok.load(), 3);
    EXPECT_EQ(fleet.orders()[uid], 4);
    const auto before = hub_counts(*shared).dropped;
    fleet.send(build_control_frame(FRAME_DATA_ACK, 0x1234));  // for no exchange in flight
    fleet.send({FRAME_DATA_ACK, 0, 0});                       // too short to name a device
    for (int wait = 0; wait < 200 && hub_counts(*shared).dropped < before + 2; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(hub_counts(*shared).dropped, before + 2);
}

TEST_F(HubOnLoopback, SilenceAndUnusableAddressesEndAsTheCommandDoes) {
    Fleet fleet(port, [](std::uint64_t) { return static_cast<std::uint8_t>(255); });
    aim(fleet);
    const auto shared = hub();
    // Taken, then no reply: 10076.
    settings.reply_timeout_ms = 100;
    auto report =
        hub_carry_and_wait(*shared, ip_order(7, {198, 18, 0, 9}, {255, 254, 0, 0}), from, settings, {});
    EXPECT_TRUE(report.delivered);
    EXPECT_FALSE(report.replied);
    EXPECT_EQ(report.result, 10076);

    std::vector<std::string> said;
    report = hub_carry_and_wait(
        *shared, ip_order(8, {198, 18, 0, 9}, {255, 254, 0, 0}), {{"not-an-address", 0}}, settings,
        [&said](const std::string& what, const std::string&) { said.push_back(what); });
    EXPECT_EQ(report.local_failure, LocalFailure::socket);
    EXPECT_EQ(report.result, 10065);
    ASSERT_EQ(said.size(), 1U);
    EXPECT_EQ(said[0], "cannot use not-an-address port " + std::to_string(port));

    report = hub_carry_and_wait(*shared, ip_order(9, {198, 18, 0, 9}, {255, 254, 0, 0}), {}, settings, {});
    EXPECT_EQ(report.local_failure, LocalFailure::no_interface);
}

// A socket given up after its receive errors is opened afresh by the next
// exchange; one still resending on the old one must fail its address there,
// not write through a link that is gone (ASan saw it do so).
TEST_F(HubOnLoopback, AnExchangeOnAGivenUpSocketFailsItsAddressWhenTheSocketIsReplaced) {
    asio::io_context io;
    Udp::socket silent(io, Udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    settings.local_port = port;
    settings.peer = silent.local_endpoint();
    settings.data_timeout_ms = 150;
    settings.retry_timeout_ms = 150;
    const auto shared = hub();
    const auto wait_for = [](const std::function<bool()>& condition) {
        for (int wait = 0; wait < 2000 && !condition(); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    };
    struct Ended {
        std::mutex lock;
        std::vector<std::string> said;
        std::optional<CommandReport> report;
    };
    const auto carry = [&](std::uint64_t uid, Ended& ended) {
        hub_carry(
            *shared, ip_order(uid, {198, 18, 0, 9}, {255, 254, 0, 0}), from, settings,
            [&ended](const std::string& what, const std::string&) {
                const std::lock_guard<std::mutex> guard(ended.lock);
                ended.said.push_back(what);
            },
            [&ended](const CommandReport& report) {
                const std::lock_guard<std::mutex> guard(ended.lock);
                ended.report = report;
            });
    };
    const auto done = [](Ended& ended) {
        const std::lock_guard<std::mutex> guard(ended.lock);
        return ended.report.has_value();
    };
    Ended first;
    Ended second;
    carry(0xc0ffee00000000b1ULL, first);
    ASSERT_TRUE(wait_for([&] { return silent.available() != 0; }));  // its first DATA is out
    hub_fail_receives(*shared, 64);
    Udp::socket stray(io, Udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    for (int i = 0; i < 64; ++i) {
        stray.send_to(asio::buffer(build_control_frame(FRAME_DATA_ACK, 0x1234)),
                      Udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    }
    ASSERT_TRUE(wait_for([&] { return hub_counts(*shared).receive_errors >= 64; }));
    ASSERT_FALSE(done(first));
    carry(0xc0ffee00000000b2ULL, second);
    ASSERT_TRUE(wait_for([&] { return done(first) && done(second); }));
    EXPECT_FALSE(first.report->delivered);
    EXPECT_EQ(first.report->result, 10065);
    ASSERT_FALSE(first.said.empty());
    EXPECT_EQ(first.said.back().rfind("cannot send from 127.0.0.1", 0), 0U) << first.said.back();
    // The socket opened afresh carried the second order to the wire.
    EXPECT_TRUE(second.said.empty());
    EXPECT_EQ(second.report->local_failure, LocalFailure::none);
    EXPECT_EQ(second.report->result, 10065);
}

}  // namespace
}  // namespace devip::ctl
