// The exchange without I/O, driven on a clock of its own: every wait and
// resend is checked to the millisecond without sleeping.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "exchange/frame.hpp"
#include "exchange/machine.hpp"
#include "exchange/own_copies.hpp"

namespace devip {
namespace {

constexpr std::uint64_t UID = 0xa1b2c3d400000001ULL;
const ExchangeTiming SEND{3, 1000, 3, 1000};
const ExchangeTiming RECEIVE{3, 4000, 3, 1000};

using Frame = std::vector<std::uint8_t>;

struct Sent {
    std::uint32_t at_ms;
    std::uint8_t type;
};

// Runs the machine from time 0, answering each frame it sends with what
// `peer` returns for it (frames, each delivered at once), and ticking every
// millisecond until it finishes or 20 s pass. Returns the frames it sent.
std::vector<Sent> drive(ExchangeMachine& machine, Outbox& out,
                        const std::function<std::vector<Frame>(std::uint8_t type, std::uint32_t at_ms)>& peer,
                        std::uint32_t& finished_at) {
    const auto origin = ExchangeClock::time_point{};
    std::vector<Sent> sent;
    for (std::uint32_t ms = 0; ms <= 20000 && !machine.finished; ++ms) {
        const auto now = origin + std::chrono::milliseconds(ms);
        exchange_tick(machine, now, out);
        while (!out.empty()) {
            const Outbox batch = std::move(out);
            out.clear();
            for (const auto& frame : batch) {
                sent.push_back({ms, frame[FRAME_TYPE_OFFSET]});
                for (const auto& answer : peer(frame[FRAME_TYPE_OFFSET], ms)) {
                    exchange_heard(machine, answer.data(), answer.size(), now, out);
                }
            }
        }
        finished_at = ms;
    }
    return sent;
}

std::string types_and_times(const std::vector<Sent>& sent) {
    std::string text;
    for (const auto& frame : sent) {
        text += std::to_string(frame.type) + "@" + std::to_string(frame.at_ms) + " ";
    }
    return text;
}

Frame reply_data(std::uint64_t uid, std::vector<std::uint8_t> payload) {
    return build_data_frame(uid, payload);
}

TEST(ExchangeMachine, SendPhaseTimingMatchesTheBlockingEngine) {
    struct Case {
        const char* name;
        // When the peer acknowledges DATA: after its Nth copy (0: never); FIN: always or never.
        int ack_data_after;
        bool ack_fin;
        std::int32_t result;
        std::uint32_t ends_ms;
        const char* sent;
    };
    const Case cases[] = {
        {"answers everything", 1, true, EXCHANGE_OK, 0, "1@0 5@0 "},
        {"silent", 0, false, EXCHANGE_NO_DATA_ACK, 4000, "1@0 1@1000 1@2000 1@3000 "},
        // The resends of FIN count on top of DATA's: none are left after three.
        {"ack after the third resend, FIN unanswered", 4, false, EXCHANGE_NO_FIN_ACK, 4000,
         "1@0 1@1000 1@2000 1@3000 5@3000 "},
        {"ack after the first resend, FIN unanswered", 2, false, EXCHANGE_NO_FIN_ACK, 4000,
         "1@0 1@1000 5@1000 5@2000 5@3000 "},
    };
    for (const auto& c : cases) {
        ExchangeMachine machine;
        Outbox out;
        start_sending(machine, UID, SEND, std::vector<std::uint8_t>(24, 0x11), ExchangeClock::time_point{},
                      out);
        int data_copies = 0;
        std::uint32_t ended = 0;
        const auto sent = drive(
            machine, out,
            [&](std::uint8_t type, std::uint32_t) -> std::vector<Frame> {
                if (type == FRAME_DATA && ++data_copies == c.ack_data_after) {
                    return {build_control_frame(FRAME_DATA_ACK, UID)};
                }
                if (type == FRAME_FIN && c.ack_fin) {
                    return {build_control_frame(FRAME_FIN_ACK, UID)};
                }
                return {};
            },
            ended);
        EXPECT_TRUE(machine.finished) << c.name;
        EXPECT_EQ(machine.result, c.result) << c.name;
        EXPECT_EQ(ended, c.ends_ms) << c.name;
        EXPECT_EQ(types_and_times(sent), c.sent) << c.name;
    }
}

TEST(ExchangeMachine, ReceivePhaseAnswersOnceAndClosesWithThreeFinAcks) {
    const auto now = ExchangeClock::time_point{} + std::chrono::milliseconds(500);
    ExchangeMachine fresh;
    Outbox fresh_out;
    start_receiving(fresh, UID, RECEIVE, 24, ExchangeClock::time_point{}, fresh_out);
    EXPECT_TRUE(fresh_out.empty());
    const Frame data = reply_data(UID, {9, 8, 7});
    ASSERT_TRUE(exchange_heard(fresh, data.data(), data.size(), now, fresh_out));
    ASSERT_EQ(fresh_out.size(), 1U);
    EXPECT_EQ(fresh_out[0][FRAME_TYPE_OFFSET], FRAME_DATA_ACK);
    EXPECT_EQ(fresh.payload, (std::vector<std::uint8_t>{9, 8, 7}));
    fresh_out.clear();
    // The device's repeated DATA is discarded; only FIN moves on.
    EXPECT_FALSE(exchange_heard(fresh, data.data(), data.size(), now, fresh_out));
    EXPECT_TRUE(fresh_out.empty());
    const Frame fin = build_control_frame(FRAME_FIN, UID);
    ASSERT_TRUE(exchange_heard(fresh, fin.data(), fin.size(), now, fresh_out));
    ASSERT_EQ(fresh_out.size(), 3U);
    for (const auto& frame : fresh_out) {
        EXPECT_EQ(frame[FRAME_TYPE_OFFSET], FRAME_FIN_ACK);
    }
    EXPECT_TRUE(fresh.finished);
    EXPECT_EQ(fresh.result, EXCHANGE_OK);
}

TEST(ExchangeMachine, ReceivePhaseGivesUpAfterItsWaits) {
    {
        // Silent device: one wait of 3 x 4000 ms, nothing sent.
        ExchangeMachine machine;
        Outbox out;
        start_receiving(machine, UID, RECEIVE, 24, ExchangeClock::time_point{}, out);
        std::uint32_t ended = 0;
        const auto sent = drive(
            machine, out, [](std::uint8_t, std::uint32_t) { return std::vector<Frame>{}; }, ended);
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(machine.result, EXCHANGE_NO_DATA);
        EXPECT_EQ(ended, 12000U);
    }
    {
        // DATA, then no FIN: DATA_ACK sent four times a second apart, then 3.
        ExchangeMachine machine;
        Outbox out;
        start_receiving(machine, UID, RECEIVE, 24, ExchangeClock::time_point{}, out);
        const Frame data = reply_data(UID, std::vector<std::uint8_t>(24, 5));
        ASSERT_TRUE(exchange_heard(machine, data.data(), data.size(), ExchangeClock::time_point{}, out));
        std::vector<Sent> sent{{0, out[0][FRAME_TYPE_OFFSET]}};
        out.clear();
        std::uint32_t ended = 0;
        for (const auto& later : drive(
                 machine, out, [](std::uint8_t, std::uint32_t) { return std::vector<Frame>{}; }, ended)) {
            sent.push_back(later);
        }
        EXPECT_EQ(types_and_times(sent), "3@0 3@1000 3@2000 3@3000 ");
        EXPECT_EQ(machine.result, EXCHANGE_NO_FIN);
        EXPECT_EQ(ended, 4000U);
    }
}

TEST(ExchangeMachine, DiscardsWhatIsNotTheAwaitedValidFrameWithoutMovingTheDeadline) {
    ExchangeMachine machine;
    Outbox out;
    start_sending(machine, UID, SEND, std::vector<std::uint8_t>(24, 0x22), ExchangeClock::time_point{}, out);
    const auto deadline = machine.deadline;
    Frame bad_crc = build_control_frame(FRAME_DATA_ACK, UID);
    bad_crc.back() ^= 0xff;
    Frame truncated = build_control_frame(FRAME_DATA_ACK, UID);
    truncated.resize(12);
    const std::vector<Frame> junk{
        build_control_frame(FRAME_DATA_ACK, UID + 1),  // another device
        bad_crc,
        truncated,
        build_data_frame(UID, std::vector<std::uint8_t>(24, 0x22)),  // our own DATA type
        build_control_frame(FRAME_FIN_ACK, UID),                     // a later step's frame
        Frame{FRAME_DATA_ACK},
    };
    const auto now = ExchangeClock::time_point{} + std::chrono::milliseconds(10);
    for (const auto& frame : junk) {
        EXPECT_FALSE(exchange_heard(machine, frame.data(), frame.size(), now, out));
    }
    EXPECT_FALSE(exchange_heard(machine, nullptr, 0, now, out));
    EXPECT_EQ(machine.step_code, STEP_SEND_DATA);
    EXPECT_EQ(machine.deadline, deadline);
    EXPECT_EQ(out.size(), 1U);  // only the first DATA
}

TEST(ExchangeMachine, ReceiveTakesAShortPayloadAndCutsAnOversizedOne) {
    const auto now = ExchangeClock::time_point{};
    {
        ExchangeMachine machine;
        Outbox out;
        start_receiving(machine, UID, RECEIVE, 24, now, out);
        const Frame data = reply_data(UID, {1});
        ASSERT_TRUE(exchange_heard(machine, data.data(), data.size(), now, out));
        EXPECT_EQ(machine.payload, (std::vector<std::uint8_t>{1}));
    }
    {
        // Longer than the capacity: cut to the buffer, its CRC no longer holds.
        ExchangeMachine machine;
        Outbox out;
        start_receiving(machine, UID, RECEIVE, 24, now, out);
        const Frame data = reply_data(UID, std::vector<std::uint8_t>(40, 3));
        EXPECT_FALSE(exchange_heard(machine, data.data(), data.size(), now, out));
        EXPECT_EQ(machine.step_code, STEP_AWAIT_DATA);
    }
}

}  // namespace
}  // namespace devip

namespace devip {
namespace {

// A socket hears each of its broadcasts once more; a device on the same
// address sends the same bytes (a reply that copies the order back): only as
// many as were sent are ours.
TEST(OwnCopies, EachFrameSentIsOursOnceAndTheRestThePeers) {
    OwnCopies copies;
    const auto order = build_data_frame(UID, std::vector<std::uint8_t>(24, 0));
    const auto ack = build_control_frame(FRAME_DATA_ACK, UID);
    expect_own_copy(copies, order.data(), order.size());
    expect_own_copy(copies, order.data(), order.size());          // resent once
    EXPECT_FALSE(take_own_copy(copies, ack.data(), ack.size()));  // never sent: the peer's
    EXPECT_TRUE(take_own_copy(copies, order.data(), order.size()));
    EXPECT_TRUE(take_own_copy(copies, order.data(), order.size()));
    EXPECT_FALSE(take_own_copy(copies, order.data(), order.size()));  // the device's identical reply
    EXPECT_FALSE(take_own_copy(copies, order.data(), order.size() - 1));
    // A platform that loops nothing back: the oldest copies stop being expected.
    for (std::size_t i = 0; i < OWN_COPIES_EXPECTED + 10; ++i) {
        expect_own_copy(copies, ack.data(), ack.size());
    }
    EXPECT_EQ(copies.expected.size(), OWN_COPIES_EXPECTED);
}

}  // namespace
}  // namespace devip
