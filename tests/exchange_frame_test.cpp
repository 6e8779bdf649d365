/*
 * Pins the byte layout of an exchange frame, with its CRC at offset 13 + length, and the verdict
 * of check_reply_frame on whole and damaged frames. Built frames are compared with hex literals
 * and with a CRC computed apart from the builder, then passed through the checker, which returns 0
 * or 1 and writes the length through its last argument. Where a frame must contradict itself,
 * sealed sets the length field independently of the payload. Buffers longer than the frame stand
 * for receive buffers, so the CRC has to be found from the length field and not from the buffer's
 * end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "exchange/frame.hpp"
#include "support/test_support.hpp"

namespace devip {
namespace {

using devip::testing::from_hex;
using devip::testing::sealed;
using devip::testing::zlib_crc_bytes;

// Eight different bytes, so a swapped or shifted byte shows in the hex comparisons.
constexpr std::uint64_t UID = 0x1122334455667788ULL;

// Needs from <= bytes.size(); from equal to the size gives an empty vector.
std::vector<std::uint8_t> tail(const std::vector<std::uint8_t>& bytes, std::size_t from) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end()};
}

TEST(ExchangeFrame, ControlFramesAreSeventeenBytesWithTheUidLeastSignificantFirst) {
    struct Case {
        std::uint8_t type;
        const char* head;  // bytes 0..12
    };
    const Case cases[] = {
        // type  length       UID, least significant byte first
        {FRAME_DATA_ACK, "03  00 00 00 00  88 77 66 55 44 33 22 11"},
        {FRAME_FIN, "05  00 00 00 00  88 77 66 55 44 33 22 11"},
        {FRAME_FIN_ACK, "07  00 00 00 00  88 77 66 55 44 33 22 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        const auto frame = build_control_frame(c.type, UID);
        // Fatal on purpose: the ranges below reach to begin() + 13 and would run past the end of a
        // shorter frame.
        ASSERT_EQ(frame.size(), 17U);
        EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 13), from_hex(c.head));
        EXPECT_EQ(tail(frame, 13), zlib_crc_bytes(frame, 13));  // CRC of bytes 0..12 at 13..16

        // Starts at a value no row expects, so reading 0 afterwards proves that the checker wrote
        // it.
        std::uint32_t length = 99;
        EXPECT_EQ(check_reply_frame(frame, UID, length), 0);
        EXPECT_EQ(length, 0U);
    }
}

TEST(ExchangeFrame, DataFrameCarriesTheCommandRecordIn41Bytes) {
    std::vector<std::uint8_t> message(24);
    for (std::size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    const auto frame = build_data_frame(UID, message);
    // 1 type + 4 length + 8 UID + 24 payload + 4 CRC = 41.
    ASSERT_EQ(frame.size(), 41U);
    const auto expected_head = from_hex(
        "01"                                               // FRAME_DATA
        "18 00 00 00"                                      // length 24
        "88 77 66 55 44 33 22 11"                          // UID
        "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af"  // payload 0..15
        "b0 b1 b2 b3 b4 b5 b6 b7");                        // payload 16..23
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 37), expected_head);
    EXPECT_EQ(tail(frame, 37), zlib_crc_bytes(frame, 37));  // CRC of bytes 0..36 at 37..40

    // Received into the send phase's 58-byte buffer, zero bytes after it.
    std::vector<std::uint8_t> buffer(frame);
    // The CRC must still be read at 13 + 24 = 37, although the buffer now ends at 58.
    buffer.resize(58, 0);
    std::uint32_t length = 0;
    EXPECT_EQ(check_reply_frame(buffer, UID, length), 0);
    EXPECT_EQ(length, 24U);
}

TEST(ExchangeFrame, EmptyDataFrameIsSeventeenBytes) {
    const auto frame = build_data_frame(UID, {});
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 13),
              from_hex("01 00 00 00 00 88 77 66 55 44 33 22 11"));
    EXPECT_EQ(tail(frame, 13), zlib_crc_bytes(frame, 13));
    ASSERT_EQ(frame.size(), 17U);
}

TEST(ExchangeFrame, CheckJudgesUidAndCrcOnTheWholeBuffer) {
    const auto fin = build_control_frame(FRAME_FIN, UID);
    auto with_trailing = fin;
    with_trailing.insert(with_trailing.end(), {0xde, 0xad, 0xbe, 0xef});
    auto short_datagram = fin;  // the buffer's zeros stand where the CRC should be
    std::fill(short_datagram.begin() + 13, short_datagram.end(), 0);
    auto flipped_uid = fin;
    // Byte 12 is the UID's most significant byte: 0x11 becomes 0x91 while the CRC stays that of
    // the old bytes.
    flipped_uid[12] ^= 0x80;

    struct Case {
        const char* name;
        std::vector<std::uint8_t> buffer;
        int expected;
        std::uint32_t expected_length;
    };
    // A refused frame still reports its length field: 3 with the CRC at 13 would need 13 + 3 + 4 =
    // 20 bytes and has 17, so the result is 1 and the length 3. Where the buffer ends inside the
    // length field, the length is set to 0 and does not keep the caller's value.
    const std::vector<Case> cases = {
        {"valid control frame", fin, 0, 0},
        {"trailing bytes after the CRC", with_trailing, 0, 0},
        {"another device's UID, correct CRC", build_control_frame(FRAME_FIN, UID + 1), 1, 0},
        {"UID bit changed after sealing", flipped_uid, 1, 0},
        {"CRC missing (zero-filled)", short_datagram, 1, 0},
        {"control frame with a length, CRC after it", sealed(FRAME_FIN, 3, UID, {1, 2, 3}), 0, 3},
        {"length field of 3 but CRC at 13", sealed(FRAME_FIN, 3, UID, {}), 1, 3},
        // The type is the engine's test, not check_reply_frame's.
        {"unexpected type, otherwise valid", sealed(0x42, 0, UID, {}), 0, 0},
        {"buffer shorter than a frame", from_hex("05 00 00 00 00 88 77"), 1, 0},
        {"buffer shorter than the length field", from_hex("05 00 00"), 1, 0},
        {"empty buffer", {}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t length = 12345;
        EXPECT_EQ(check_reply_frame(c.buffer, UID, length), c.expected);
        EXPECT_EQ(length, c.expected_length);
    }
}

TEST(ExchangeFrame, EveryFlippedCrcBitIsRejected) {
    const auto frame = build_data_frame(UID, {1, 2, 3, 4, 5});
    for (std::size_t bit = 0; bit < 32; ++bit) {
        auto damaged = frame;
        // Five payload bytes put the CRC at 13 + 5 = 18..21. Bit 9, for example, flips mask 0x02
        // of byte 19.
        damaged[18 + bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        std::uint32_t length = 0;
        EXPECT_EQ(check_reply_frame(damaged, UID, length), 1) << "bit " << bit;
        EXPECT_EQ(length, 5U);
    }
}

TEST(ExchangeFrame, LengthIsJudgedAgainstTheBufferBeforeItIsTrusted) {
    // A 41-byte buffer holds a frame of at most 24 payload bytes.
    const std::vector<std::uint8_t> payload(24, 0x5a);
    auto fits = sealed(FRAME_DATA, 24, UID, payload);
    ASSERT_EQ(fits.size(), 41U);
    std::uint32_t length = 0;
    EXPECT_EQ(check_reply_frame(fits, UID, length), 0);

    // One byte more: the datagram arrives cut to the buffer and is refused.
    auto too_long = sealed(FRAME_DATA, 25, UID, std::vector<std::uint8_t>(25, 0x5a));
    // The sealed frame has 42 bytes, so the cut removes just the last CRC byte.
    too_long.resize(41);
    EXPECT_EQ(check_reply_frame(too_long, UID, length), 1);
    EXPECT_EQ(length, 25U);

    // Lengths near the top of the range must not wrap the bounds arithmetic.
    for (const std::uint32_t huge : {0xFFFFFFFFU, 0xFFFFFFF0U, 0x80000000U}) {
        // In 32 bits 0xFFFFFFFF + 17 wraps to 16 and 0xFFFFFFF0 + 17 to 1, which would seem to fit
        // into 41 bytes. 0x80000000 does not wrap, but turns negative if taken as signed.
        auto buffer = sealed(FRAME_DATA, huge, UID, {});
        buffer.resize(41, 0);
        EXPECT_EQ(check_reply_frame(buffer, UID, length), 1) << huge;
        EXPECT_EQ(length, huge);
    }
}

}  // namespace
}  // namespace devip
