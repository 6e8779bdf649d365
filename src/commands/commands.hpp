#pragma once

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "commands/config_command.hpp"
#include "common/ipv4_text.hpp"
#include "common/protocol.hpp"
#include "discovery/local_interfaces.hpp"
#include "exchange/engine.hpp"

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
    const FrameTap* tap = nullptr;  // shown every frame of the exchanges (devipctl --pcap)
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

// What stopped a command on this side, before any device could answer.
enum class LocalFailure {
    none,
    no_interface,  // no local address to send from
    port_held,     // the command port is bound by another program
    socket,        // no socket could be opened, bound or tied to its interface
};

// A command's outcome with the facts behind its result code, for callers that
// name results in their own words rather than read them back from the code.
struct CommandReport {
    int result = 0;  // the code run_config_command returns
    LocalFailure local_failure = LocalFailure::none;
    std::error_code os_error;  // the system's reason, with a local failure
    bool delivered = false;    // the order got through to the device
    bool replied = false;      // the reply came through: `status` is the device's
    std::int8_t status = 0;
    std::string local_address;     // the address that delivered the order; empty when none did
    unsigned interface_index = 0;  // its interface; 0 when unknown
};

// Receives the command's diagnostics of the network end, as (what, reason).
using CommandDiagnostic = std::function<void(const std::string& what, const std::string& reason)>;

// Carries `command` to its device from each of `local_addresses` in turn until
// one delivers it, then receives the reply. Returns the report; its result is
// 0, 10065 when nothing was delivered or the device answered 1 or 2, 10076 when
// the reply failed, or the device's status turned into a code. Diagnostics go
// to `diagnostic` (none when it is empty); errors never leave as exceptions.
CommandReport carry_config_command(const ConfigCommand& command,
                                   const std::vector<LocalAddress>& local_addresses,
                                   const CommandSettings& settings, const CommandDiagnostic& diagnostic);

// carry_config_command with the diagnostics on standard error as "devip: what: reason". Returns its result
// code.
// The addresses, given as text, go out on the interfaces that hold them (with_interfaces).
int run_config_command(const ConfigCommand& command, const std::vector<std::string>& local_addresses,
                       const CommandSettings& settings);

}  // namespace devip
