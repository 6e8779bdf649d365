#pragma once

// The exchanges of one process, carried over one socket per interface on the
// command port. Every exchange frame travels by broadcast, so a socket per
// exchange would hear every frame of every other exchange; here each datagram
// is read once and handed to the exchange in flight for its UID (one at a
// time per UID: a second order for the same device waits its turn), and
// datagrams for no exchange in flight are dropped and counted. The exchanges
// run as state machines (exchange/machine.hpp) on the hub's one I/O thread.
//
// Every front end of a process (the commands, serve's jobs, the Python
// module's threads) shares the hub of a port: acquire_exchange_hub returns the
// one in use, or starts it; it ends, its sockets closed, when the last holder
// lets go.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "commands/commands.hpp"

namespace devip::ctl {

struct ExchangeHub;

// The hub of `local_port` towards `peer`, started on first use.
std::shared_ptr<ExchangeHub> acquire_exchange_hub(std::uint16_t local_port,
                                                  const asio::ip::udp::endpoint& peer);

// What the hub heard on its sockets.
struct HubCounts {
    std::uint64_t heard = 0;    // datagrams read
    std::uint64_t own = 0;      // this side's own broadcasts coming back
    std::uint64_t dropped = 0;  // for no exchange in flight, or too short to name a device
    std::uint64_t receive_errors = 0;
};

HubCounts hub_counts(ExchangeHub& hub);

// Takes the next `count` datagrams the hub reads as receive errors, so that
// tests can make a socket give up (it does after 64 in a row).
void hub_fail_receives(ExchangeHub& hub, int count);

using CarryDone = std::function<void(const CommandReport& report)>;

// Carries `command` as carry_config_command does (from each of `from` in turn
// until one delivers it, then the reply), with `settings`' waits and tap, and
// calls `done` once, on the hub's thread, with the report. `settings`'
// local_port and peer are the hub's own.
void hub_carry(ExchangeHub& hub, const ConfigCommand& command, const std::vector<LocalAddress>& from,
               const CommandSettings& settings, const CommandDiagnostic& diagnostic, CarryDone done);

// hub_carry, waiting for its report. Not for the hub's own thread.
CommandReport hub_carry_and_wait(ExchangeHub& hub, const ConfigCommand& command,
                                 const std::vector<LocalAddress>& from, const CommandSettings& settings,
                                 const CommandDiagnostic& diagnostic);

}  // namespace devip::ctl
