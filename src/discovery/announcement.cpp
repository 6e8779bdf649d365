#include "discovery/announcement.hpp"

#include <algorithm>

#include "common/byte_order.hpp"
#include "common/crc32.hpp"

namespace devip {

int check_announcement(const std::uint8_t* buffer, std::size_t size, std::size_t& records) {
    records = 0;
    if (size < 1) {
        return ANNOUNCEMENT_BAD_CRC;
    }
    const std::size_t count = buffer[ANNOUNCE_COUNT_OFFSET];
    const std::size_t record_bytes = count * DEVICE_RECORD_SIZE;
    const std::size_t crc_offset = ANNOUNCE_RECORDS_OFFSET + record_bytes;
    std::uint32_t stored_crc = 0;
    if (!read_u32_le(buffer, size, crc_offset, stored_crc)) {
        return ANNOUNCEMENT_BAD_CRC;
    }
    if (crc32(buffer + ANNOUNCE_RECORDS_OFFSET, record_bytes) != stored_crc) {
        return ANNOUNCEMENT_BAD_CRC;
    }
    records = count;
    return ANNOUNCEMENT_VALID;
}

namespace {

// Copies up to `count` records into `out`, stopping where the buffer ends;
// returns how many it copied.
std::size_t copy_records(const std::uint8_t* buffer, std::size_t size, std::size_t count, DeviceRecord* out) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t offset = ANNOUNCE_RECORDS_OFFSET + i * DEVICE_RECORD_SIZE;
        if (!fits(size, offset, DEVICE_RECORD_SIZE)) {
            return i;
        }
        std::copy_n(buffer + offset, DEVICE_RECORD_SIZE, out[i].bytes.begin());
    }
    return count;
}

}  // namespace

std::size_t copy_announced_records(const std::uint8_t* buffer, std::size_t size, std::size_t records,
                                   DeviceSlots& slots) {
    return copy_records(buffer, size, std::min(records, slots.size()), slots.data());
}

std::vector<DeviceRecord> announced_records(const std::uint8_t* buffer, std::size_t size,
                                            std::size_t records) {
    // Sized by what the buffer can hold, not by a count the caller may have taken unchecked.
    const std::size_t room =
        size > ANNOUNCE_RECORDS_OFFSET ? (size - ANNOUNCE_RECORDS_OFFSET) / DEVICE_RECORD_SIZE : 0;
    std::vector<DeviceRecord> all(std::min(records, room));
    copy_records(buffer, size, all.size(), all.data());
    return all;
}

std::vector<std::uint8_t> build_announcement(const std::vector<DeviceRecord>& records) {
    const std::size_t count = std::min<std::size_t>(records.size(), 255);
    std::vector<std::uint8_t> datagram(ANNOUNCE_RECORDS_OFFSET + count * DEVICE_RECORD_SIZE + 4);
    datagram[ANNOUNCE_COUNT_OFFSET] = static_cast<std::uint8_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::copy(
            records[i].bytes.begin(), records[i].bytes.end(),
            datagram.begin() + static_cast<std::ptrdiff_t>(ANNOUNCE_RECORDS_OFFSET + i * DEVICE_RECORD_SIZE));
    }
    const std::size_t record_bytes = count * DEVICE_RECORD_SIZE;
    write_u32_le(datagram.data(), datagram.size(), ANNOUNCE_RECORDS_OFFSET + record_bytes,
                 crc32(datagram.data() + ANNOUNCE_RECORDS_OFFSET, record_bytes));
    return datagram;
}

}  // namespace devip
