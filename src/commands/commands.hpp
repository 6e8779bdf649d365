#pragma once

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/config_command.hpp"
#include "common/ipv4_text.hpp"
#include "common/protocol.hpp"

namespace devip {

// A command's outcome starts at 1; an outcome of 1 when the command ends,
// whether nothing was delivered or the device answered 1, becomes 2 (10065).
constexpr int OUTCOME_START = 1;
constexpr int OUTCOME_UNDELIVERED = 2;
constexpr int OUTCOME_NO_REPLY = 13;  // delivered, but the reply did not come through

// Where and how a command talks. The defaults are the device protocol's;
// tests move the port, the peer and the waits.
struct CommandSettings {
    std::uint16_t local_port = COMMAND_PORT;
    asio::ip::udp::endpoint peer{asio::ip::address_v4::broadcast(), COMMAND_PORT};
    std::uint32_t data_retries = 3;
    std::uint32_t data_timeout_ms = 1000;
    std::uint32_t reply_timeout_ms = 4000;  // data_timeout_ms of the reply, waited data_retries times
    std::uint32_t close_retries = 3;
    std::uint32_t retry_timeout_ms = 1000;
    // Address reuse on the command port, so that several commands of one
    // program run side by side (devipctl apply); devip holds the port alone.
    bool share_port = false;
};

// The orders that the three commands send.
ConfigCommand ip_order(std::uint64_t device_uid, const Ipv4Bytes& address, const Ipv4Bytes& mask);
ConfigCommand root_ip_order(std::uint64_t device_uid, const Ipv4Bytes& address, const Ipv4Bytes& mask);
ConfigCommand dhcp_order(std::uint64_t device_uid, bool dhcp_off);

// Sets the device's IP address and mask. Returns 0, or the result code of the failure.
int set_device_ip(std::uint64_t device_uid, const Ipv4Bytes& address, const Ipv4Bytes& mask);

// Sets the device's root IP address and mask. Returns 0, or the result code of the failure.
int set_device_root_ip(std::uint64_t device_uid, const Ipv4Bytes& address, const Ipv4Bytes& mask);

// Switches the device's DHCP client off (`dhcp_off` true) or on. Returns 0 or the failure's code.
int set_device_dhcp(std::uint64_t device_uid, bool dhcp_off);

// Carries `command` to its device from each of `local_addresses` in turn until
// one delivers it, then receives the reply. Returns the result code: 0, 10065
// when nothing was delivered, 10076 when the reply failed, or the device's
// status turned into a code. Errors of the network end in a code, never an exception.
int run_config_command(const ConfigCommand& command, const std::vector<std::string>& local_addresses,
                       const CommandSettings& settings);

}  // namespace devip
