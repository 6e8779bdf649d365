#pragma once

// Announcement datagram, broadcast by the devices to port 50002:
//
//   offset      size    field
//   ----------  ------  ------------------------------------------------
//   0           1       N, number of records, unsigned 8-bit
//   1           32 * N  N DeviceRecords, back to back
//   1 + 32 * N  4       crc32 of the 32 * N record bytes, little-endian
//
// Bytes after the CRC are ignored. The check works on the whole receive
// buffer, not on the datagram: bytes a short datagram lacks read as the
// buffer's zeros.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "discovery/device_table.hpp"

namespace devip {

constexpr std::size_t ANNOUNCE_COUNT_OFFSET = 0;
constexpr std::size_t ANNOUNCE_RECORDS_OFFSET = 1;

enum AnnouncementCheck : int {
    ANNOUNCEMENT_VALID = 0,
    // The CRC field differs from the records' CRC, or lies beyond the buffer
    // so that it cannot be checked (N of 128 or more in a 4096-byte buffer).
    ANNOUNCEMENT_BAD_CRC = 1,
};

// Judges the announcement in `buffer` (`size` bytes). On ANNOUNCEMENT_VALID,
// `records` is N and the records start at ANNOUNCE_RECORDS_OFFSET. Never
// reads outside the buffer.
int check_announcement(const std::uint8_t* buffer, std::size_t size, std::size_t& records);

// Copies the first min(N, 64) records of a checked announcement into slots
// 0.. and returns how many it copied; later slots are left as they are.
std::size_t copy_announced_records(const std::uint8_t* buffer, std::size_t size, std::size_t records,
                                   DeviceSlots& slots);

// Every record of a checked announcement that lies within the `size` bytes of
// `buffer`: all N of them once check_announcement found the CRC after them.
// For callers without devip's 64-slot table (devipctl).
std::vector<DeviceRecord> announced_records(const std::uint8_t* buffer, std::size_t size,
                                            std::size_t records);

// The datagram announcing `records` (up to 255 of them).
std::vector<std::uint8_t> build_announcement(const std::vector<DeviceRecord>& records);

}  // namespace devip
