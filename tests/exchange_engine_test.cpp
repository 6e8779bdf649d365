#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "exchange/engine.hpp"
#include "exchange/engine_detail.hpp"
#include "exchange/frame.hpp"
#include "support/test_support.hpp"

namespace devip {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t UID = 0x00C0FFEE12345678ULL;

// Shortened time-out: every wait of the exchange is one unit.
constexpr std::uint32_t UNIT_MS = 60 * testing::TIME_SCALE;
constexpr auto UNIT = std::chrono::milliseconds(UNIT_MS);
// A timed frame is never early (timers do not fire early; EARLY covers the
// peer's stamp of the first frame) and at most LATE behind its moment.
constexpr auto EARLY = 5ms * testing::TIME_SCALE;
constexpr auto LATE = 40ms * testing::TIME_SCALE;

double as_ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

using testing::sealed;

Bytes control(std::uint8_t type, std::uint64_t uid = UID) { return sealed(type, 0, uid, {}); }

Bytes data_frame(const Bytes& payload, std::uint64_t uid = UID) {
    return sealed(FRAME_DATA, static_cast<std::uint32_t>(payload.size()), uid, payload);
}

Bytes command_record() {
    Bytes record(24);
    for (std::size_t i = 0; i < record.size(); ++i) {
        record[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    return record;
}

struct Arrival {
    Clock::time_point at;
    Bytes bytes;
};

// The device's side of the exchange, played from a script on its own thread
// and its own loopback socket. Every datagram that reaches it is stamped and
// kept; the script answers to the engine's endpoint.
class ScriptedPeer {
public:
    using OnFrame = std::function<void(ScriptedPeer&, const Bytes&)>;
    using OnStart = std::function<void(ScriptedPeer&)>;

    explicit ScriptedPeer(const udp::endpoint& engine)
        : engine_(engine), socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
    ~ScriptedPeer() { finish(); }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    udp::endpoint endpoint() const { return socket_.local_endpoint(); }

    // Runs `on_start`, then `on_frame` for every datagram, for at most `limit`.
    void start(OnFrame on_frame, OnStart on_start = {}, std::chrono::milliseconds limit = 20s) {
        on_frame_ = std::move(on_frame);
        if (on_start) {
            asio::post(io_, [this, on_start] { on_start(*this); });
        }
        receive();
        thread_ = std::thread([this, limit] { io_.run_for(limit); });
    }

    // Script side only (the peer's thread).
    void send(const Bytes& bytes) { socket_.send_to(asio::buffer(bytes), engine_); }
    void send_all(const std::vector<Bytes>& frames) {
        for (const auto& frame : frames) {
            send(frame);
        }
    }
    void send_after(Clock::duration delay, const Bytes& bytes) {
        auto& timer = timers_.emplace_back(io_, delay);
        timer.async_wait([this, bytes](const std::error_code& error) {
            if (!error) {
                send(bytes);
            }
        });
    }

    // Waits until the datagrams already sent to the peer are read, stops it,
    // and returns everything it received.
    std::vector<Arrival> finish() {
        if (thread_.joinable()) {
            const auto called = Clock::now();
            while (Clock::now() - called < 1s) {
                std::this_thread::sleep_for(10ms);
                const std::lock_guard<std::mutex> guard(lock_);
                const auto last = arrivals_.empty() ? called : std::max(called, arrivals_.back().at);
                if (Clock::now() - last >= 40ms * testing::TIME_SCALE) {
                    break;
                }
            }
            io_.stop();
            thread_.join();
        }
        const std::lock_guard<std::mutex> guard(lock_);
        return arrivals_;
    }

private:
    void receive() {
        socket_.async_receive_from(
            asio::buffer(buffer_), sender_, [this](const std::error_code& error, std::size_t size) {
                if (error) {
                    return;
                }
                const Bytes bytes(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
                {
                    const std::lock_guard<std::mutex> guard(lock_);
                    arrivals_.push_back({Clock::now(), bytes});
                }
                on_frame_(*this, bytes);
                receive();
            });
    }

    udp::endpoint engine_;
    asio::io_context io_;
    udp::socket socket_;
    std::list<asio::steady_timer> timers_;
    std::array<std::uint8_t, 2048> buffer_{};
    udp::endpoint sender_;
    OnFrame on_frame_;
    std::mutex lock_;
    std::vector<Arrival> arrivals_;
    std::thread thread_;
};

// The engine's side: its own loop and loopback socket, a session aimed at a
// scripted peer, every wait `unit` long and three resends allowed.
struct Rig {
    asio::io_context io;
    udp::socket socket{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::unique_ptr<ScriptedPeer> peer;
    udp::endpoint peer_endpoint;
    ExchangeSession session;

    explicit Rig(std::chrono::milliseconds unit = UNIT) {
        new_peer();
        session.io = &io;
        session.socket = &socket;
        session.peer = &peer_endpoint;
        session.device_uid = UID;
        session.data_retries = 3;
        session.data_timeout_ms = static_cast<std::uint32_t>(unit.count());
        session.close_retries = 3;
        session.retry_timeout_ms = static_cast<std::uint32_t>(unit.count());
    }

    // A fresh peer for the next call on the same loop and socket.
    ScriptedPeer& new_peer() {
        if (peer) {
            peer->finish();
        }
        peer = std::make_unique<ScriptedPeer>(socket.local_endpoint());
        peer_endpoint = peer->endpoint();
        return *peer;
    }
};

std::vector<Bytes> frames_of(const std::vector<Arrival>& arrivals) {
    std::vector<Bytes> frames;
    for (const auto& arrival : arrivals) {
        frames.push_back(arrival.bytes);
    }
    return frames;
}

std::vector<Clock::time_point> times_of(const std::vector<Arrival>& arrivals, std::uint8_t type) {
    std::vector<Clock::time_point> times;
    for (const auto& arrival : arrivals) {
        if (!arrival.bytes.empty() && arrival.bytes[0] == type) {
            times.push_back(arrival.at);
        }
    }
    return times;
}

// One moment per entry of `units`: the i-th at `origin` + units[i] waits.
void expect_moments(const std::vector<Clock::time_point>& times, Clock::time_point origin,
                    const std::vector<int>& units, Clock::duration unit, Clock::duration late = LATE) {
    ASSERT_EQ(times.size(), units.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double at = as_ms(times[i] - origin);
        const double expected = as_ms(units[i] * unit);
        EXPECT_GE(at, expected - as_ms(EARLY)) << "moment " << i;
        EXPECT_LE(at, expected + as_ms(late)) << "moment " << i;
    }
}

// ---------------------------------------------------------------- send phase

TEST(ExchangeSend, PromptPeerGetsOneDataAndOneFin) {
    Rig rig;
    rig.peer->start([](ScriptedPeer& peer, const Bytes& frame) {
        if (frame[0] == FRAME_DATA) {
            peer.send(control(FRAME_DATA_ACK));
        } else if (frame[0] == FRAME_FIN) {
            peer.send(control(FRAME_FIN_ACK));
        }
    });
    const auto message = command_record();
    const auto start = Clock::now();
    EXPECT_EQ(send_message(rig.session, message), EXCHANGE_OK);
    EXPECT_LT(Clock::now() - start, UNIT);
    const auto arrivals = rig.peer->finish();
    EXPECT_EQ(frames_of(arrivals), (std::vector<Bytes>{data_frame(message), control(FRAME_FIN)}));
    ASSERT_EQ(arrivals.size(), 2U);
    EXPECT_EQ(arrivals[0].bytes.size(), 41U);
}

// The first wait is data_timeout_ms, every wait after a resend retry_timeout_ms.
TEST(ExchangeSend, SilentPeerGetsFourDataFramesAndNoFin) {
    Rig rig;
    rig.session.data_timeout_ms = 2 * UNIT_MS;
    rig.peer->start([](ScriptedPeer&, const Bytes&) {});
    const auto message = command_record();
    const auto start = Clock::now();
    EXPECT_EQ(send_message(rig.session, message), EXCHANGE_NO_DATA_ACK);
    const auto end = Clock::now();
    const auto arrivals = rig.peer->finish();

    EXPECT_EQ(frames_of(arrivals), std::vector<Bytes>(4, data_frame(message)));
    expect_moments(times_of(arrivals, FRAME_DATA), start, {0, 2, 3, 4}, UNIT);
    expect_moments({end}, start, {5}, UNIT);
}

// The resends of FRAME_FIN come out of what FRAME_DATA left of the call's three.
TEST(ExchangeSend, FinResendsShareTheCallsResendCount) {
    struct Case {
        int acked_copy;  // the peer acknowledges this copy of FRAME_DATA and never FRAME_FIN
        std::vector<int> fin_units;
        int result_unit;
    };
    const Case cases[] = {
        {1, {0, 1, 2, 3}, 4},
        {2, {1, 2, 3}, 4},
        {4, {3}, 4},  // after the third resend of FRAME_DATA, FRAME_FIN goes out once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.acked_copy);
        Rig rig;
        int data_copies = 0;
        rig.peer->start([&data_copies, &c](ScriptedPeer& peer, const Bytes& frame) {
            if (frame[0] == FRAME_DATA && ++data_copies == c.acked_copy) {
                peer.send(control(FRAME_DATA_ACK));
            }
        });
        const auto start = Clock::now();
        EXPECT_EQ(send_message(rig.session, command_record()), EXCHANGE_NO_FIN_ACK);
        const auto end = Clock::now();
        const auto arrivals = rig.peer->finish();

        std::vector<int> data_units;
        for (int copy = 0; copy < c.acked_copy; ++copy) {
            data_units.push_back(copy);
        }
        expect_moments(times_of(arrivals, FRAME_DATA), start, data_units, UNIT);
        expect_moments(times_of(arrivals, FRAME_FIN), start, c.fin_units, UNIT);
        expect_moments({end}, start, {c.result_unit}, UNIT);
    }
}

// The peer answers every FRAME_DATA with a frame that must be discarded: the
// step runs exactly as against a silent peer, neither longer nor shorter.
TEST(ExchangeSend, BadRepliesChangeNeitherTheResendsNorTheEnd) {
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes& received)> reply;
    };
    const std::vector<Case> cases = {
        {"FRAME_DATA_ACK for another device",
         [](const Bytes&) { return control(FRAME_DATA_ACK, UID ^ 0x100); }},
        {"one CRC bit flipped",
         [](const Bytes&) {
             auto frame = control(FRAME_DATA_ACK);
             frame[15] ^= 0x04;
             return frame;
         }},
        {"FRAME_FIN_ACK instead of FRAME_DATA_ACK", [](const Bytes&) { return control(FRAME_FIN_ACK); }},
        {"the engine's own FRAME_DATA echoed", [](const Bytes& received) { return received; }},
        {"FRAME_DATA_ACK cut before its CRC",
         [](const Bytes&) {
             auto frame = control(FRAME_DATA_ACK);
             frame.resize(13);
             return frame;
         }},
        {"length field far beyond the buffer",
         [](const Bytes&) { return sealed(FRAME_DATA_ACK, 0xFFFFFFF0U, UID, {}); }},
        // 59 bytes reach the 58-byte receive buffer cut by one.
        {"length 42, one byte more than the buffer holds",
         [](const Bytes&) { return sealed(FRAME_DATA_ACK, 42, UID, Bytes(42, 0x33)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.peer->start([&c](ScriptedPeer& peer, const Bytes& frame) { peer.send(c.reply(frame)); });
        const auto start = Clock::now();
        EXPECT_EQ(send_message(rig.session, command_record()), EXCHANGE_NO_DATA_ACK);
        const auto end = Clock::now();
        const auto arrivals = rig.peer->finish();
        expect_moments(times_of(arrivals, FRAME_DATA), start, {0, 1, 2, 3}, UNIT);
        expect_moments({end}, start, {4}, UNIT);
        EXPECT_EQ(arrivals.size(), 4U);
    }
}

TEST(ExchangeSend, AcceptsTheAwaitedFrameHoweverItArrives) {
    struct Case {
        const char* name;
        std::vector<Bytes> replies;
        bool from_another_socket;
    };
    auto trailing = control(FRAME_DATA_ACK);
    trailing.insert(trailing.end(), {0xde, 0xad, 0xbe, 0xef});
    const std::vector<Case> cases = {
        {"after a bad frame", {control(FRAME_DATA_ACK, UID + 1), control(FRAME_DATA_ACK)}, false},
        {"with trailing bytes", {trailing}, false},
        {"filling the 58-byte buffer exactly", {sealed(FRAME_DATA_ACK, 41, UID, Bytes(41, 0x33))}, false},
        // The source is not examined; FRAME_FIN still goes to the session's peer.
        {"from another address and port", {control(FRAME_DATA_ACK)}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const auto engine_port = rig.socket.local_endpoint().port();
        rig.peer->start([&c, engine_port](ScriptedPeer& peer, const Bytes& frame) {
            if (frame[0] == FRAME_FIN) {
                peer.send(control(FRAME_FIN_ACK));
                return;
            }
            for (const auto& reply : c.replies) {
                if (c.from_another_socket) {
                    devip::testing::send_datagram(engine_port, reply);
                } else {
                    peer.send(reply);
                }
            }
        });
        const auto start = Clock::now();
        EXPECT_EQ(send_message(rig.session, command_record()), EXCHANGE_OK);
        EXPECT_LT(Clock::now() - start, UNIT);
        const auto arrivals = rig.peer->finish();
        EXPECT_EQ(frames_of(arrivals),
                  (std::vector<Bytes>{data_frame(command_record()), control(FRAME_FIN)}));
    }
}

// Frames are judged on the receive buffer, not on the datagram: bytes a short
// datagram lacks are what the buffer held. Within a step that is the last
// datagram's bytes; between steps the buffer is zero-filled.
TEST(ExchangeSend, ShortDatagramReadsTheBufferOnlyWithinItsStep) {
    // A FRAME_FIN_ACK with a 4-byte length but sent without its CRC; the CRC
    // it needs (at bytes 17..20) has to come from an earlier datagram.
    const Bytes full = sealed(FRAME_FIN_ACK, 4, UID, {9, 8, 7, 6});
    const Bytes without_crc(full.begin(), full.begin() + 17);
    Bytes crc_carrier(21, 0);  // a discarded datagram whose bytes 17..20 are that CRC
    crc_carrier[0] = 0x09;
    std::copy(full.begin() + 17, full.end(), crc_carrier.begin() + 17);
    Bytes ack_carrying_crc = control(FRAME_DATA_ACK);  // accepted in step 2, then 4 trailing bytes
    ack_carrying_crc.insert(ack_carrying_crc.end(), full.begin() + 17, full.end());

    struct Case {
        const char* name;
        Bytes data_ack;
        std::vector<Bytes> first_fin_reply;
        std::size_t fins;
    };
    const Case cases[] = {
        {"carried by a datagram of the same step", control(FRAME_DATA_ACK), {crc_carrier, without_crc}, 1},
        {"left over from the step before", ack_carrying_crc, {without_crc}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        int fins = 0;
        rig.peer->start([&c, &fins](ScriptedPeer& peer, const Bytes& frame) {
            if (frame[0] == FRAME_DATA) {
                peer.send(c.data_ack);
            } else if (frame[0] == FRAME_FIN && ++fins == 1) {
                peer.send_all(c.first_fin_reply);
            } else if (frame[0] == FRAME_FIN) {
                peer.send(control(FRAME_FIN_ACK));
            }
        });
        EXPECT_EQ(send_message(rig.session, command_record()), EXCHANGE_OK);
        const auto arrivals = rig.peer->finish();
        EXPECT_EQ(times_of(arrivals, FRAME_FIN).size(), c.fins);
    }
}

// ------------------------------------------------------------- receive phase

TEST(ExchangeReceive, SilentPeerGetsNothingAndTheCallEndsAfterTheWholeWait) {
    Rig rig;
    rig.session.retry_timeout_ms = 2 * UNIT_MS;  // no part of this wait
    rig.peer->start([](ScriptedPeer&, const Bytes&) {});
    Bytes destination(24, 0xEE);
    const auto start = Clock::now();
    EXPECT_EQ(receive_message(rig.session, destination), EXCHANGE_NO_DATA);
    const auto end = Clock::now();
    EXPECT_TRUE(rig.peer->finish().empty());
    expect_moments({end - 1ms}, start, {3}, UNIT);  // data_retries x data_timeout_ms, then the 1 ms pause
    EXPECT_EQ(destination, Bytes(24, 0xEE));
}

TEST(ExchangeReceive, SuccessAnswersOnceThenClosesWithThreeFinAcks) {
    Rig rig;
    const auto reply = command_record();
    rig.peer->start(
        [](ScriptedPeer& peer, const Bytes& frame) {
            if (frame[0] == FRAME_DATA_ACK) {
                peer.send(control(FRAME_FIN));
            }
        },
        [&reply](ScriptedPeer& peer) { peer.send(data_frame(reply)); });
    Bytes destination(24, 0);
    const auto start = Clock::now();
    EXPECT_EQ(receive_message(rig.session, destination), EXCHANGE_OK);
    EXPECT_LT(Clock::now() - start, UNIT);
    EXPECT_EQ(destination, reply);  // 24 bytes fill the 41-byte buffer exactly

    const auto arrivals = rig.peer->finish();
    EXPECT_EQ(frames_of(arrivals), (std::vector<Bytes>{control(FRAME_DATA_ACK), control(FRAME_FIN_ACK),
                                                       control(FRAME_FIN_ACK), control(FRAME_FIN_ACK)}));
    const auto fin_acks = times_of(arrivals, FRAME_FIN_ACK);
    ASSERT_EQ(fin_acks.size(), 3U);
    EXPECT_LT(fin_acks.back() - fin_acks.front(), UNIT / 2);  // back to back, not on a timer
}

// A broadcast socket hears its own frames. A copy of this side's own DATA,
// from its own address and port, is no message from the peer, whether the
// socket is bound to that address or names it as the address it sends from;
// the peer's DATA after it is still taken, and `received` tells its length.
TEST(ExchangeReceive, OwnDatagramsAreNeverThePeersMessage) {
    Rig rig;
    const auto reply = command_record();
    rig.peer->start([](ScriptedPeer& peer, const Bytes& frame) {
        if (frame[0] == FRAME_DATA_ACK) {
            peer.send(control(FRAME_FIN));
        }
    });
    Bytes destination(24, 0xEE);
    // The command's own DATA, sent in its send phase, comes back late: the
    // session expects its copy (send_frame notes each frame sent).
    const Bytes own = data_frame(reply);
    const auto sent_before = [&own](ExchangeSession& session) {
        expect_own_copy(session.own_copies, own.data(), own.size());
    };
    sent_before(rig.session);
    rig.socket.send_to(asio::buffer(own), rig.socket.local_endpoint());
    EXPECT_EQ(receive_message(rig.session, destination), EXCHANGE_NO_DATA);
    EXPECT_EQ(destination, Bytes(24, 0xEE));
    EXPECT_EQ(rig.session.received, 0U);
    EXPECT_TRUE(rig.peer->finish().empty());

    // Bound to 0.0.0.0 as on Linux, where the own address comes from the session.
    asio::io_context io;
    udp::socket wildcard(io, udp::endpoint(asio::ip::address_v4::any(), 0));
    const udp::endpoint self(asio::ip::address_v4::loopback(), wildcard.local_endpoint().port());
    ExchangeSession session = rig.session;
    session.io = &io;
    session.socket = &wildcard;
    session.local_address = asio::ip::address_v4::loopback();
    sent_before(session);
    wildcard.send_to(asio::buffer(own), self);
    EXPECT_EQ(receive_message(session, destination), EXCHANGE_NO_DATA);
    EXPECT_EQ(destination, Bytes(24, 0xEE));

    auto& peer = rig.new_peer();
    const Bytes short_reply{5};
    peer.start(
        [](ScriptedPeer& p, const Bytes& frame) {
            if (frame[0] == FRAME_DATA_ACK) {
                p.send(control(FRAME_FIN));
            }
        },
        [&short_reply](ScriptedPeer& p) { p.send(data_frame(short_reply)); });
    sent_before(rig.session);
    rig.socket.send_to(asio::buffer(own), rig.socket.local_endpoint());
    EXPECT_EQ(receive_message(rig.session, destination), EXCHANGE_OK);
    EXPECT_EQ(rig.session.received, 1U);
    EXPECT_EQ(destination[0], 5);
    EXPECT_EQ(destination[1], 0xEE);
    peer.finish();
}

// After FRAME_DATA_ACK the engine answers nothing but its own timer: whatever
// the peer sends instead of a valid FRAME_FIN, the resends come every unit.
TEST(ExchangeReceive, WithoutFinTheDataAckIsResentThreeTimes) {
    const auto reply = command_record();
    struct Case {
        const char* name;
        std::vector<Bytes> answer_to_each_ack;
    };
    const std::vector<Case> cases = {
        {"silence", {}},
        {"the device repeats its FRAME_DATA", {data_frame(reply), data_frame(reply)}},
        {"the engine's own FRAME_DATA_ACK echoed", {control(FRAME_DATA_ACK)}},
        {"FRAME_FIN for another device", {control(FRAME_FIN, UID - 1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.session.data_timeout_ms = 3 * UNIT_MS;  // used by step 0 only
        rig.peer->start([&c](ScriptedPeer& peer, const Bytes&) { peer.send_all(c.answer_to_each_ack); },
                        [&reply](ScriptedPeer& peer) { peer.send(data_frame(reply)); });
        Bytes destination(24, 0);
        EXPECT_EQ(receive_message(rig.session, destination), EXCHANGE_NO_FIN);
        const auto end = Clock::now();
        const auto arrivals = rig.peer->finish();

        EXPECT_EQ(frames_of(arrivals), std::vector<Bytes>(4, control(FRAME_DATA_ACK)));
        ASSERT_FALSE(arrivals.empty());
        const auto first = arrivals.front().at;
        expect_moments(times_of(arrivals, FRAME_DATA_ACK), first, {0, 1, 2, 3}, UNIT);
        expect_moments({end - 1ms}, first, {4}, UNIT);
        EXPECT_EQ(destination, reply);
    }
}

TEST(ExchangeReceive, OnlyAValidDataFrameWritesAndOnlyItsPayloadBytes) {
    Rig rig;
    const Bytes destination_before(8, 0xEE);  // receive buffer 25 bytes
    const std::vector<Bytes> offered = {
        data_frame(Bytes(9, 0x11)),                // one byte too long for the destination: cut, refused
        sealed(FRAME_DATA, 0xFFFFFFFFU, UID, {}),  // length far beyond the buffer
        data_frame(Bytes(8, 0x22), UID ^ 1),       // another device
        [] {
            auto frame = data_frame(Bytes(8, 0x33));
            frame.back() ^= 0x01;  // bad CRC
            return frame;
        }(),
        control(FRAME_FIN),       // valid, but not awaited yet
        control(FRAME_DATA_ACK),  // the type the engine sends next
        data_frame({1, 2, 3}),    // the one to take: shorter than the destination
    };
    rig.peer->start(
        [](ScriptedPeer& peer, const Bytes& frame) {
            if (frame[0] == FRAME_DATA_ACK) {
                peer.send(control(FRAME_FIN));
            }
        },
        [&offered](ScriptedPeer& peer) { peer.send_all(offered); });
    Bytes destination = destination_before;
    EXPECT_EQ(receive_message(rig.session, destination), EXCHANGE_OK);
    EXPECT_EQ(destination, (Bytes{1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(times_of(rig.peer->finish(), FRAME_DATA_ACK).size(), 1U);
}

// ------------------------------------------------------------------ failures

// A receive that ends in an error is not restarted: a FRAME_DATA_ACK that
// comes afterwards is not heard, and the step runs out on its timer.
TEST(ExchangeFailure, ReceiveErrorLeavesTheStepToItsTimer) {
    Rig rig;
    int data_copies = 0;
    rig.peer->start([&rig, &data_copies](ScriptedPeer& peer, const Bytes& frame) {
        if (frame[0] != FRAME_DATA) {
            return;
        }
        if (++data_copies == 1) {
            // Runs on the engine's thread, inside the step: the pending receive ends with an error.
            asio::post(rig.io, [&rig] { rig.socket.cancel(); });
            peer.send_after(UNIT / 3, control(FRAME_DATA_ACK));
        } else {
            peer.send(control(FRAME_DATA_ACK));
        }
    });
    const auto start = Clock::now();
    EXPECT_EQ(send_message(rig.session, command_record()), EXCHANGE_NO_DATA_ACK);
    const auto end = Clock::now();
    const auto arrivals = rig.peer->finish();
    expect_moments(times_of(arrivals, FRAME_DATA), start, {0, 1, 2, 3}, UNIT);
    expect_moments({end}, start, {4}, UNIT);
}

// A timer wait can fail only inside the library, so the handler is fed the
// error directly: a failed wait must still decide the step, or the pending
// receive would keep io_context::run going until a valid frame came.
TEST(ExchangeFailure, FailedTimerWaitEndsTheStepWithItsFailure) {
    struct Case {
        std::int32_t step_code;
        int result;
    };
    const Case cases[] = {{STEP_AWAIT_DATA, EXCHANGE_NO_DATA},
                          {STEP_SEND_DATA, EXCHANGE_NO_DATA_ACK},
                          {STEP_SEND_DATA_ACK, EXCHANGE_NO_FIN},
                          {STEP_SEND_FIN, EXCHANGE_NO_FIN_ACK}};
    const std::error_code errors[] = {std::make_error_code(std::errc::io_error),
                                      asio::error::operation_aborted};
    for (const auto& c : cases) {
        for (const auto& error : errors) {
            SCOPED_TRACE(std::to_string(c.step_code) + " " + error.message());
            asio::io_context io;
            udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
            udp::socket listener(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
            const udp::endpoint peer = listener.local_endpoint();
            ExchangeSession session{.io = &io,
                                    .socket = &socket,
                                    .peer = &peer,
                                    .sender = {},
                                    .local_address = {},
                                    .received = 0,
                                    .device_uid = UID,
                                    .data_retries = 3,
                                    .data_timeout_ms = 1000,
                                    .close_retries = 3,
                                    .retry_timeout_ms = 1000};
            asio::steady_timer timer(io);
            std::mutex lock;
            Bytes receive_buffer(41, 0);
            Bytes frame = control(FRAME_FIN);
            ExchangeStep step{.session = session,
                              .timer = timer,
                              .data = &frame,
                              .receive_buffer = receive_buffer,
                              .step_code = c.step_code,
                              .resends = 0,
                              .result = EXCHANGE_OK,
                              .receive_size = 0,
                              .lock = lock,
                              .done = false};
            socket.async_receive_from(
                asio::buffer(receive_buffer), session.sender,
                [&step](const std::error_code& e, std::size_t n) { on_frame_received(e, n, step); });

            on_step_timer(error, step);
            if (error == asio::error::operation_aborted) {
                // A cancelled wait changes nothing; the test ends the receive itself.
                EXPECT_FALSE(step.done);
                EXPECT_EQ(step.result, EXCHANGE_OK);
                socket.cancel();
            } else {
                EXPECT_TRUE(step.done);
                EXPECT_EQ(step.result, c.result);
            }
            const auto start = Clock::now();
            io.run_for(2s);
            EXPECT_LT(Clock::now() - start, 1s);
            EXPECT_TRUE(io.stopped());
            EXPECT_EQ(step.resends, 0U);
            EXPECT_EQ(listener.available(), 0U);  // nothing resent
        }
    }
}

TEST(ExchangeFailure, ClosedSocketThrowsAtTheStartOfTheCall) {
    Rig rig;
    rig.socket.close();
    Bytes destination(24, 0);
    EXPECT_THROW(send_message(rig.session, command_record()), std::system_error);
    EXPECT_THROW(receive_message(rig.session, destination), std::system_error);
    EXPECT_TRUE(rig.peer->finish().empty());
}

// A refused send_to leaves the call as std::system_error. When it happens in
// a resend, a receive is pending; the call must end it before its objects go,
// so the same loop and socket carry a clean exchange afterwards (run under
// AddressSanitizer to see a late completion touch freed memory).
TEST(ExchangeFailure, RefusedSendThrowsAndLeavesNothingPending) {
    enum class Phase { SEND, RECEIVE };
    struct Case {
        const char* name;
        Phase phase;
        bool refuse_from_start;  // else: refuse the first resend, while a receive is pending
    };
    const Case cases[] = {
        {"first FRAME_DATA", Phase::SEND, true},
        {"resend of FRAME_DATA", Phase::SEND, false},
        {"resend of FRAME_DATA_ACK", Phase::RECEIVE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const udp::endpoint good_peer = rig.peer_endpoint;
        // An IPv6 destination that the IPv4 socket refuses.
        const udp::endpoint refused(asio::ip::address_v6::loopback(), good_peer.port());
        if (c.refuse_from_start) {
            rig.peer_endpoint = refused;
        }
        rig.peer->start(
            [&rig, &refused](ScriptedPeer&, const Bytes&) {
                // Changed on the engine's thread while its step waits.
                asio::post(rig.io, [&rig, &refused] { rig.peer_endpoint = refused; });
            },
            [&c](ScriptedPeer& peer) {
                if (c.phase == Phase::RECEIVE) {
                    peer.send(data_frame(command_record()));
                }
            });
        Bytes destination(24, 0);
        const auto start = Clock::now();
        if (c.phase == Phase::SEND) {
            EXPECT_THROW(send_message(rig.session, command_record()), std::system_error);
        } else {
            EXPECT_THROW(receive_message(rig.session, destination), std::system_error);
        }
        expect_moments({Clock::now()}, start, {c.refuse_from_start ? 0 : 1}, UNIT);
        EXPECT_EQ(rig.io.poll(), 0U) << "a completion outlived the call";
        rig.io.restart();

        // The same loop and socket, a prompt peer: a whole exchange succeeds.
        ScriptedPeer& next = rig.new_peer();
        next.start([](ScriptedPeer& peer, const Bytes& frame) {
            if (frame[0] == FRAME_DATA) {
                peer.send(control(FRAME_DATA_ACK));
            } else if (frame[0] == FRAME_FIN) {
                peer.send(control(FRAME_FIN_ACK));
            }
        });
        EXPECT_EQ(send_message(rig.session, command_record()), EXCHANGE_OK);
        EXPECT_EQ(next.finish().size(), 2U);
    }
}

// ------------------------------------------------------ the real time-outs

TEST(ExchangeRealTiming, SendPhaseAgainstSilentPeerTakesFourSeconds) {
    Rig rig(1000ms);
    rig.peer->start([](ScriptedPeer&, const Bytes&) {});
    const auto start = Clock::now();
    EXPECT_EQ(send_message(rig.session, command_record()), EXCHANGE_NO_DATA_ACK);
    const auto end = Clock::now();
    const auto arrivals = rig.peer->finish();
    expect_moments(times_of(arrivals, FRAME_DATA), start, {0, 1, 2, 3}, 1000ms, 100ms);
    expect_moments({end}, start, {4}, 1000ms, 100ms);
}

// As a command runs it: the order out, then the reply back, on one session.
TEST(ExchangeRealTiming, OrderAndReplyOnOneSession) {
    Rig rig(1000ms);
    Bytes reply = command_record();
    reply[0] = 0x00;  // a status byte
    reply[23] = 0x99;
    rig.peer->start([&reply](ScriptedPeer& peer, const Bytes& frame) {
        switch (frame[0]) {
            case FRAME_DATA:
                peer.send(control(FRAME_DATA_ACK));
                break;
            case FRAME_FIN:
                peer.send(control(FRAME_FIN_ACK));
                peer.send_after(200ms, data_frame(reply));
                break;
            case FRAME_DATA_ACK:
                peer.send(control(FRAME_FIN));
                break;
            default:
                break;
        }
    });
    Bytes message = command_record();
    const auto start = Clock::now();
    ASSERT_EQ(send_message(rig.session, message), EXCHANGE_OK);
    rig.session.data_timeout_ms = 4000;
    EXPECT_EQ(receive_message(rig.session, message), EXCHANGE_OK);
    EXPECT_EQ(message, reply);
    expect_moments({Clock::now()}, start, {0}, 1000ms, 500ms);
    EXPECT_EQ(frames_of(rig.peer->finish()),
              (std::vector<Bytes>{data_frame(command_record()), control(FRAME_FIN), control(FRAME_DATA_ACK),
                                  control(FRAME_FIN_ACK), control(FRAME_FIN_ACK), control(FRAME_FIN_ACK)}));
}

// ---------------------------------------------------------------- the tap

// A capture sees every frame sent and every one received for the session's
// device, with both ends; not the socket's own datagrams, and not a frame of
// another device, which on a shared port another session captures. A datagram
// too short to name a device is shown.
TEST(ExchangeTap, ShowsEachFrameOnceWithItsEnds) {
    Rig rig;
    struct Seen {
        udp::endpoint from;
        udp::endpoint to;
        Bytes bytes;
    };
    std::vector<Seen> seen;
    const FrameTap tap{[&seen](const udp::endpoint& from, const udp::endpoint& to, const std::uint8_t* data,
                               std::size_t size) {
        seen.push_back({from, to, Bytes(data, data + size)});
    }};
    rig.session.tap = &tap;
    const Bytes reply = command_record();
    const Bytes stray{0x09};
    rig.peer->start([&](ScriptedPeer& peer, const Bytes& frame) {
        switch (frame[0]) {
            case FRAME_DATA:
                peer.send_all({control(FRAME_DATA_ACK, UID + 1), stray, control(FRAME_DATA_ACK)});
                break;
            case FRAME_FIN:
                peer.send_all({control(FRAME_FIN_ACK), data_frame(reply)});
                break;
            case FRAME_DATA_ACK:
                peer.send(control(FRAME_FIN));
                break;
            default:
                break;
        }
    });
    const udp::endpoint engine = rig.socket.local_endpoint();
    rig.socket.send_to(asio::buffer(data_frame(reply)), engine);  // heard back, as a broadcast would be
    Bytes message = command_record();
    ASSERT_EQ(send_message(rig.session, message), EXCHANGE_OK);
    ASSERT_EQ(receive_message(rig.session, message), EXCHANGE_OK);
    rig.peer->finish();

    const udp::endpoint device = rig.peer_endpoint;
    const std::vector<std::pair<bool, Bytes>> expected = {
        {true, data_frame(command_record())}, {false, stray},
        {false, control(FRAME_DATA_ACK)},     {true, control(FRAME_FIN)},
        {false, control(FRAME_FIN_ACK)},      {false, data_frame(reply)},
        {true, control(FRAME_DATA_ACK)},      {false, control(FRAME_FIN)},
        {true, control(FRAME_FIN_ACK)},       {true, control(FRAME_FIN_ACK)},
        {true, control(FRAME_FIN_ACK)}};
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const auto& [sent, bytes] = expected[i];
        EXPECT_EQ(seen[i].bytes, bytes) << "frame " << i;
        EXPECT_EQ(seen[i].from, sent ? engine : device) << "frame " << i;
        EXPECT_EQ(seen[i].to, sent ? device : engine) << "frame " << i;
    }
}

}  // namespace
}  // namespace devip
