#pragma once

// ExchangeFrame, one per UDP datagram on port 50003. Little-endian fields:
//
//   offset      size    field
//   ----------  ------  ------------------------------------------------
//   0           1       type: FRAME_DATA 1, FRAME_DATA_ACK 3, FRAME_FIN 5, FRAME_FIN_ACK 7
//   1           4       length: payload bytes, 0 in control frames
//   5           8       device UID
//   13          length  payload
//   13+length   4       crc32 of bytes 0 .. 12+length
//
// A frame is 17 + length bytes. The UID names the device, since every frame
// travels by broadcast.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace devip {

constexpr std::uint8_t FRAME_DATA = 1;
constexpr std::uint8_t FRAME_DATA_ACK = 3;
constexpr std::uint8_t FRAME_FIN = 5;
constexpr std::uint8_t FRAME_FIN_ACK = 7;

constexpr std::size_t FRAME_TYPE_OFFSET = 0;
constexpr std::size_t FRAME_LENGTH_OFFSET = 1;
constexpr std::size_t FRAME_UID_OFFSET = 5;
constexpr std::size_t FRAME_PAYLOAD_OFFSET = 13;
constexpr std::size_t FRAME_OVERHEAD = 17;

// The frame type that the step with code `step_code` waits for (step code + 1).
constexpr int awaited_type(int step_code) { return step_code + 1; }

// A FRAME_DATA frame carrying `payload` for `device_uid`: 17 + payload size bytes.
std::vector<std::uint8_t> build_data_frame(std::uint64_t device_uid,
                                           const std::vector<std::uint8_t>& payload);

// The 17-byte control frame of `type` (3, 5 or 7) for `device_uid`.
std::vector<std::uint8_t> build_control_frame(std::uint8_t type, std::uint64_t device_uid);

// Judges the frame in `buffer`: stores its length field into `length` first
// (0 when the buffer is too short to hold it), then returns 0 when the UID
// equals `expected_uid` and the CRC is right, 1 otherwise (also when
// 17 + length exceeds the buffer, which it never reads past). The type byte is
// the caller's test.
int check_reply_frame(const std::vector<std::uint8_t>& buffer, std::uint64_t expected_uid,
                      std::uint32_t& length);

}  // namespace devip
