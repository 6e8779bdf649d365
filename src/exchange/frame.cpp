#include "exchange/frame.hpp"

#include <algorithm>

#include "common/byte_order.hpp"
#include "common/crc32.hpp"

namespace devip {

namespace {

// Writes type, length and UID at the head of `frame` and the CRC after the
// `length` payload bytes; `frame` is 17 + length bytes.
void seal_frame(std::vector<std::uint8_t>& frame, std::uint8_t type, std::uint32_t length,
                std::uint64_t device_uid) {
    frame[FRAME_TYPE_OFFSET] = type;
    write_u32_le(frame.data(), frame.size(), FRAME_LENGTH_OFFSET, length);
    write_u64_le(frame.data(), frame.size(), FRAME_UID_OFFSET, device_uid);
    const std::size_t crc_offset = FRAME_PAYLOAD_OFFSET + length;
    write_u32_le(frame.data(), frame.size(), crc_offset, crc32(frame.data(), crc_offset));
}

}  // namespace

std::vector<std::uint8_t> build_data_frame(std::uint64_t device_uid,
                                           const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> frame(FRAME_OVERHEAD + payload.size(), 0);
    std::copy(payload.begin(), payload.end(), frame.begin() + FRAME_PAYLOAD_OFFSET);
    seal_frame(frame, FRAME_DATA, static_cast<std::uint32_t>(payload.size()), device_uid);
    return frame;
}

std::vector<std::uint8_t> build_control_frame(std::uint8_t type, std::uint64_t device_uid) {
    std::vector<std::uint8_t> frame(FRAME_OVERHEAD, 0);
    seal_frame(frame, type, 0, device_uid);
    return frame;
}

int check_reply_frame(const std::vector<std::uint8_t>& buffer, std::uint64_t expected_uid,
                      std::uint32_t& length) {
    const std::uint8_t* bytes = buffer.data();
    const std::size_t size = buffer.size();
    // The caller reads `length` whatever the outcome, so it is set before any test.
    length = 0;
    read_u32_le(bytes, size, FRAME_LENGTH_OFFSET, length);

    // Refused before anything trusts it: the CRC it points at must lie inside the buffer.
    if (size < FRAME_OVERHEAD || length > size - FRAME_OVERHEAD) {
        return 1;
    }
    std::uint64_t uid = 0;
    read_u64_le(bytes, size, FRAME_UID_OFFSET, uid);
    if (uid != expected_uid) {
        return 1;
    }
    const std::size_t crc_offset = FRAME_PAYLOAD_OFFSET + length;
    std::uint32_t stored_crc = 0;
    read_u32_le(bytes, size, crc_offset, stored_crc);
    return crc32(bytes, crc_offset) == stored_crc ? 0 : 1;
}

}  // namespace devip
