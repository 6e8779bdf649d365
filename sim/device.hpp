#pragma once

// One simulated device: what it announces, what orders change, and its side
// of the exchange. A device takes an order with the receive phase of the
// exchange's state machine (exchange/machine.hpp), applies it, and answers
// with the reply record in the send phase, exactly as the tool expects a
// real device to:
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
//
// No I/O here: the simulator's one I/O thread hands each device the frames
// that name its UID and the time, and sends what the device puts in its outbox.

#include <cstdint>
#include <vector>

#include "commands/config_command.hpp"
#include "common/ipv4_text.hpp"
#include "discovery/device_table.hpp"
#include "exchange/machine.hpp"
#include "sim/events.hpp"
#include "sim/options.hpp"

namespace devip::sim {

// Status of the reply to an order the device cannot carry out (an unknown
// command code, or a DHCP order that is neither on nor off). devip shows it as 10065.
constexpr std::uint8_t REPLY_REJECTED = 1;

// The receive phase's wait for the order frame. An idle device starts the
// phase with the frame it takes, so the wait only bounds a phase never begun.
constexpr std::uint32_t ORDER_POLL_MS = 500;

// The blocking engine pauses this long after every receive phase; the device
// keeps the pause before its reply, so that its timing stays the engine's.
constexpr std::uint32_t RECEIVE_PAUSE_MS = 1;

struct DeviceState {
    std::uint64_t uid = 0;
    Ipv4Bytes address{};
    Ipv4Bytes mask{};
    Ipv4Bytes root_address{};
    Ipv4Bytes root_mask{};
    bool dhcp = false;
};

// Every device of the run, in the order the options give them: the announcer
// reads them, the devices' orders change them.
struct DeviceBank {
    std::vector<DeviceState> devices;
};

// Applies `order` to `device`. Returns 0, or REPLY_REJECTED with the device unchanged.
int apply_order(DeviceState& device, const ConfigFields& order);

// The reply to `order`: the same 24 bytes with `status` in the status byte.
std::vector<std::uint8_t> make_reply(const std::vector<std::uint8_t>& order, std::uint8_t status);

// The records announced for the bank's devices, in bank order.
std::vector<DeviceRecord> announced_records(const DeviceBank& bank);

// Where a device stands between two orders.
enum class DevicePhase {
    idle,       // no exchange: the next FRAME_DATA for the device starts the receive phase
    receiving,  // taking an order
    replying,   // the order applied; waiting out the pause and the reply delay
    sending,    // sending the reply
};

// One device's exchanges: the phase, its machine, the reply waiting to go.
struct DevicePlay {
    std::size_t index = 0;  // into the bank
    DevicePhase phase = DevicePhase::idle;
    ExchangeMachine machine{};
    std::vector<std::uint8_t> reply;  // while replying: the record to send at reply_at
    std::uint8_t reply_status = 0;
    ExchangeClock::time_point reply_at{};
};

// What a device's order changes and where it reports.
struct DeviceWorld {
    DeviceBank& bank;
    const SimOptions& options;
    EventLog& log;
};

// A datagram heard on the command port that names the device's UID (after
// the faults on received frames): advances the device's exchange, putting the
// frames it answers with into `out`. A frame the current phase does not await is dropped.
void device_heard(DevicePlay& play, const DeviceWorld& world, const std::uint8_t* data, std::size_t size,
                  ExchangeClock::time_point now, Outbox& out);

// The time passes: at its deadline the device resends, gives up, or sends its reply.
void device_tick(DevicePlay& play, const DeviceWorld& world, ExchangeClock::time_point now, Outbox& out);

// When device_tick next has something to do; time_point::max() while idle.
ExchangeClock::time_point device_deadline(const DevicePlay& play);

}  // namespace devip::sim
