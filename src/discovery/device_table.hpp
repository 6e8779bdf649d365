#pragma once

// DeviceRecord, 32 bytes, identical in the announcement and in the table:
//
//   offset  size  field
//   ------  ----  ---------------------------------------------
//        0     8  device UID, unsigned 64-bit, little-endian
//        8    12  not interpreted; carried unchanged
//       20     4  device IPv4 address, first octet first
//       24     4  device subnet mask, first octet first
//       28     4  not interpreted; carried unchanged

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ipv4_text.hpp"

namespace devip {

constexpr std::size_t DEVICE_RECORD_SIZE = 32;
constexpr std::size_t RECORD_UID_OFFSET = 0;
constexpr std::size_t RECORD_ADDRESS_OFFSET = 20;
constexpr std::size_t RECORD_MASK_OFFSET = 24;
constexpr std::size_t DEVICE_SLOTS = 64;

struct DeviceRecord {
    std::array<std::uint8_t, DEVICE_RECORD_SIZE> bytes{};
};

// The record's UID (little-endian at offset 0).
std::uint64_t record_uid(const DeviceRecord& record);
// A UID as devip prints it: lower-case hex, no prefix, no leading zeros.
std::string uid_text(std::uint64_t uid);
// `text` as a UID, 1 to 16 hex digits in either case (as uid_text writes
// it, leading zeros allowed). Returns 0 with `uid` set, or 1.
int parse_uid(const std::string& text, std::uint64_t& uid);
// The record's address and mask, in dotted order.
Ipv4Bytes record_address(const DeviceRecord& record);
Ipv4Bytes record_mask(const DeviceRecord& record);
// A record with the given fields and the uninterpreted bytes zero.
DeviceRecord make_device_record(std::uint64_t uid, const Ipv4Bytes& address, const Ipv4Bytes& mask);

using DeviceSlots = std::array<DeviceRecord, DEVICE_SLOTS>;

// What the latest scan found. Never cleared: a scan rewrites the count, and
// only a scan that receives an announcement rewrites slots, address and mask.
struct DeviceTable {
    std::uint8_t count = 0;
    DeviceSlots slots{};
    Ipv4Bytes local_address{};
    Ipv4Bytes local_mask{};
};

// The process-wide table, all zero at start.
DeviceTable& device_table();

}  // namespace devip
