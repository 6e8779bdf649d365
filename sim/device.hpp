#pragma once

// One simulated device: what it announces, what orders change, and its side
// of the exchange. A device waits for an order with the project's own engine
// (receive_message), applies it, and answers with the reply record
// (send_message), exactly as the tool expects a real device to:
//
//   tool                                  device
//   FRAME_DATA (24-byte order)    ->
//                                 <-      FRAME_DATA_ACK
//   FRAME_FIN                     ->
//                                 <-      FRAME_FIN_ACK x3      order applied here
//                                 <-      FRAME_DATA (24-byte reply, status byte)
//   FRAME_DATA_ACK                ->
//                                 <-      FRAME_FIN
//   FRAME_FIN_ACK x3              ->

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "commands/config_command.hpp"
#include "common/ipv4_text.hpp"
#include "discovery/device_table.hpp"
#include "sim/events.hpp"
#include "sim/options.hpp"

namespace devip::sim {

// Status of the reply to an order the device cannot carry out (an unknown
// command code, or a DHCP order that is neither on nor off). devip shows it as 10065.
constexpr std::uint8_t REPLY_REJECTED = 1;

// How long a device, woken by a datagram, waits for a whole order frame.
constexpr std::uint32_t ORDER_POLL_MS = 500;

struct DeviceState {
    std::uint64_t uid = 0;
    Ipv4Bytes address{};
    Ipv4Bytes mask{};
    Ipv4Bytes root_address{};
    Ipv4Bytes root_mask{};
    bool dhcp = false;
};

// Every device of the run; the announcer reads them while the device threads apply orders.
struct DeviceBank {
    std::mutex lock;
    std::vector<DeviceState> devices;
};

// Applies `order` to `device`. Returns 0, or REPLY_REJECTED with the device unchanged.
int apply_order(DeviceState& device, const ConfigFields& order);

// The reply to `order`: the same 24 bytes with `status` in the status byte.
std::vector<std::uint8_t> make_reply(const std::vector<std::uint8_t>& order, std::uint8_t status);

// The records announced for the bank's devices, in bank order.
std::vector<DeviceRecord> announced_records(DeviceBank& bank);

// One device thread's world: its own event loop and a loopback socket whose
// frames go through the relay.
struct DevicePort {
    asio::io_context io;
    asio::ip::udp::socket socket{io};
};

struct DeviceRun {
    DeviceBank& bank;
    std::size_t index;
    const SimOptions& options;
    EventLog& log;
    DevicePort& port;
    const asio::ip::udp::endpoint& relay;  // the relay's loopback socket: the engine's peer
    const std::atomic<bool>& stopping;
};

// Plays the device at `run.index` until `run.stopping` is set: waits for an
// order, applies it, replies. Returns 0, or 1 when the engine failed on the socket.
int run_device(const DeviceRun& run);

// Ends the idle wait of the device that plays on `port`, so that it sees the
// stop flag at once. Safe from any thread; call it after setting the flag.
void wake_device(DevicePort& port);

}  // namespace devip::sim
