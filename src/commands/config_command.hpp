#pragma once

// ConfigCommand, 24 bytes, the same layout for an order and for the device's reply:
//
//   offset  size  field
//   ------  ----  ---------------------------------------------------------
//        0     1  command code: CMD_SET_IP 0, CMD_SET_DHCP 4, CMD_SET_ROOT_IP 6
//        1     1  status: order 0, or DHCP_ON 6 / DHCP_OFF 0 for CMD_SET_DHCP;
//                 reply: the device's status, signed 8-bit
//        2     6  reserved, sent as zero
//        8     8  device UID, little-endian
//       16     4  IPv4 address, most significant octet first (zero in a DHCP order)
//       20     4  subnet mask, most significant octet first (zero in a DHCP order)

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/ipv4_text.hpp"

namespace devip {

constexpr std::uint8_t CMD_SET_IP = 0;
constexpr std::uint8_t CMD_SET_DHCP = 4;
constexpr std::uint8_t CMD_SET_ROOT_IP = 6;
constexpr std::uint8_t DHCP_ON = 6;
constexpr std::uint8_t DHCP_OFF = 0;

constexpr std::size_t CONFIG_COMMAND_SIZE = 24;
constexpr std::size_t COMMAND_CODE_OFFSET = 0;
constexpr std::size_t COMMAND_STATUS_OFFSET = 1;
constexpr std::size_t COMMAND_UID_OFFSET = 8;
constexpr std::size_t COMMAND_ADDRESS_OFFSET = 16;
constexpr std::size_t COMMAND_MASK_OFFSET = 20;

struct ConfigCommand {
    std::array<std::uint8_t, CONFIG_COMMAND_SIZE> bytes{};
};

// An order with the given code, status and UID; address and mask stay zero.
ConfigCommand make_config_command(std::uint8_t code, std::uint8_t status, std::uint64_t device_uid);

// Writes address and mask into an order, in dotted order.
void set_command_address(ConfigCommand& command, const Ipv4Bytes& address, const Ipv4Bytes& mask);

// The decoded fields of a record, for whoever reads one (the device side, tests).
struct ConfigFields {
    std::uint8_t code = 0;
    std::int8_t status = 0;
    std::uint64_t device_uid = 0;
    Ipv4Bytes address{};
    Ipv4Bytes mask{};
};

// Decodes the record at the start of `message`. Returns 0, or 1 when it is shorter than 24 bytes.
int decode_config_command(const std::vector<std::uint8_t>& message, ConfigFields& fields);

// The result code of a command outcome: 0 stays 0, a positive outcome gives
// 10063 + outcome, a negative one 10070 + its absolute value.
int outcome_to_result(int outcome);

}  // namespace devip
