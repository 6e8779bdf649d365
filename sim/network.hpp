#pragma once

// The simulator's side of the wire, all on the main event loop:
//
//   LAN (broadcast, port 50003)
//   wire socket 0.0.0.0:50003  --frames naming a UID-->  that device's exchange machine
//                              <--its outbox-----------
//
// One wire socket serves every device, so several devices share the port
// without address reuse, and each datagram is read once: the UID it names
// picks the device, whose machine (sim/device.hpp) answers into an outbox,
// and one timer per device wakes it at its next deadline. Here frames are
// logged and faults are put on them. The same wire socket sends the
// announcements (to port 50002) and the garbage datagrams.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/protocol.hpp"
#include "exchange/own_copies.hpp"
#include "sim/device.hpp"
#include "sim/events.hpp"
#include "sim/faults.hpp"
#include "sim/options.hpp"

namespace devip::sim {

constexpr std::size_t LARGEST_DATAGRAM = 65536;
constexpr std::size_t GARBAGE_MAX_BYTES = 64;
// Records that --announce-records adds after the devices count up from these.
constexpr std::uint64_t FILLER_UID_BASE = 0xf111000000000001ULL;
constexpr std::uint32_t FILLER_ADDRESS_BASE = 0xc6130101;  // 198.19.1.1

// One device as the event loop plays it: its exchanges and the timer of their next deadline.
struct PlayedDevice {
    DevicePlay play;
    asio::steady_timer timer;
    ExchangeClock::time_point armed = ExchangeClock::time_point::max();  // the timer's wait, if any
    std::uint64_t generation = 0;  // a wait's completion counts only while no later wait replaced it
};

struct SimNetwork {
    asio::io_context& io;
    const SimOptions& options;
    EventLog& log;
    DeviceBank& bank;
    std::function<void(const std::string&)> fail;  // ends the run after a network error

    asio::ip::udp::socket wire{io};
    std::deque<PlayedDevice> played{};  // empty when silent: the devices hear but never answer
    std::unordered_multimap<std::uint64_t, std::size_t> by_uid{};  // into played
    asio::steady_timer announce_timer{io};
    asio::steady_timer garbage_timer{io};
    std::vector<std::uint8_t> wire_buffer = std::vector<std::uint8_t>(LARGEST_DATAGRAM);
    asio::ip::udp::endpoint wire_sender{};
    OwnCopies own_copies{};  // of what went to the command port, still to come back
    FaultPlan faults = make_fault_plan(options);
    std::mt19937_64 garbage_random{options.seed ^ 0x6a09e667f3bcc909ULL};
    bool stopped = false;
};

// Opens the wire socket on the interface of `options.address` and, unless
// silent, readies a player for each of the bank's devices. Returns 0, or 1
// after logging an "error" event.
int open_network(SimNetwork& network);

// Starts the wire's receives and the announcement and garbage timers.
void start_network(SimNetwork& network);

// Announces at once (SIGUSR1); a period, if any, starts again from here.
void announce_now(SimNetwork& network);

// Cancels every pending operation and closes the socket; the handlers then do nothing more.
void stop_network(SimNetwork& network);

// The announcement datagram as the options shape it: the devices' records,
// filler records up to --announce-records, and the CRC spoilt by --bad-crc.
std::vector<std::uint8_t> shaped_announcement(const SimOptions& options,
                                              const std::vector<DeviceRecord>& devices);

}  // namespace devip::sim
