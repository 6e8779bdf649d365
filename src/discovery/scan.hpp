#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/protocol.hpp"
#include "discovery/device_table.hpp"
#include "discovery/local_interfaces.hpp"

namespace devip {

constexpr std::uint32_t ANNOUNCE_WAIT_MS = 2000;
constexpr std::size_t ANNOUNCE_BUFFER_SIZE = 4096;

constexpr std::uint32_t SCAN_BAD_CRC = 0x01;
constexpr std::uint32_t SCAN_FOUND = 0x10;

// Shared by one scan's listeners. `lock` guards status, count and every
// listener write to the table.
struct ScanState {
    std::uint32_t status = 0;
    std::uint8_t count = 0;
    std::mutex lock;
};

// Where the listeners put what they receive: the table's slots, local address and mask.
struct ScanTargets {
    DeviceSlots& slots;
    Ipv4Bytes& local_address;
    Ipv4Bytes& local_mask;
};

// Port and window of a scan; tests shorten the window and move the port.
struct ScanSettings {
    std::uint16_t port = ANNOUNCE_PORT;
    std::uint32_t window_ms = ANNOUNCE_WAIT_MS;
};

// One scan over every local IPv4 address: one listener thread each, all
// joined before it returns; then writes `count` once.
void scan_devices(std::uint8_t& count, DeviceSlots& slots, Ipv4Bytes& local_address, Ipv4Bytes& local_mask);

// The same over the given addresses with the given settings.
void scan_local_addresses(const std::vector<LocalAddress>& addresses, const ScanSettings& settings,
                          std::uint8_t& count, const ScanTargets& targets);

// The same over addresses given as text, each on the interface that holds it (with_interfaces).
void scan_addresses(const std::vector<std::string>& addresses, const ScanSettings& settings,
                    std::uint8_t& count, const ScanTargets& targets);

// Receives at most one datagram on `address`, through the interface
// `interface_index` (0: bound to the address itself), within the window and,
// when it is a valid announcement, writes it to `targets` as one unit under
// the state's lock (the last unit written stands). A listener that finds the
// scan decided before it starts to wait ends at once. A listener that cannot
// open its socket reports the reason on standard error, in one line, and ends.
void listen_on_interface(std::string address, unsigned interface_index, ScanState& state,
                         const ScanTargets& targets, const ScanSettings& settings = {});

}  // namespace devip
