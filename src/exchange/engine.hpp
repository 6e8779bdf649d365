#pragma once

// The reliable exchange: one message carried in a four-frame handshake with
// timers and resends. Sending runs steps 2 (DATA -> DATA_ACK) and 6
// (FIN -> FIN_ACK); receiving runs steps 0 (-> DATA), 4 (DATA_ACK -> FIN)
// and 8 (FIN_ACK three times). Each step runs the caller's io_context once
// on the calling thread.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "exchange/own_copies.hpp"

namespace devip {

constexpr int EXCHANGE_OK = 0;
constexpr int EXCHANGE_NO_DATA = 2;
constexpr int EXCHANGE_NO_FIN = 3;
constexpr int EXCHANGE_NO_DATA_ACK = 4;
constexpr int EXCHANGE_NO_FIN_ACK = 5;

// Shown each datagram that a session sends, and each one it receives that
// names its device (or is too short to name one) and that it did not send
// itself, with the local address and port on this side: devipctl's capture.
// Called on the session's thread.
struct FrameTap {
    std::function<void(const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to,
                       const std::uint8_t* data, std::size_t size)>
        seen;
};

// One conversation with one device. The caller fills every field before use;
// the engine writes only `sender` and `received`.
struct ExchangeSession {
    asio::io_context* io = nullptr;
    asio::ip::udp::socket* socket = nullptr;  // open, bound, broadcast set when peer is a broadcast address
    const asio::ip::udp::endpoint* peer = nullptr;
    asio::ip::udp::endpoint sender;
    // The address this side sends from, when the socket is bound to 0.0.0.0:
    // a broadcast socket hears its own frames from this address and the
    // socket's port. Unset, the bound address counts.
    asio::ip::address_v4 local_address;
    std::uint32_t received = 0;  // bytes of the last received message written to the destination
    std::uint64_t device_uid = 0;
    std::uint32_t data_retries = 0;
    std::uint32_t data_timeout_ms = 0;
    std::uint32_t close_retries = 0;
    std::uint32_t retry_timeout_ms = 0;
    const FrameTap* tap = nullptr;  // nullptr: nothing is shown
    // The copies of this side's frames still to come back: a datagram from
    // this side's own address and port is the peer's unless it is one (a
    // device may share the PC's address). Kept over both phases of a command.
    OwnCopies own_copies{};
};

// Sends `message`. Returns EXCHANGE_OK, EXCHANGE_NO_DATA_ACK or EXCHANGE_NO_FIN_ACK.
// A failure of the socket (not open, send_to refused) leaves as asio's
// std::system_error, after every pending operation of the call has ended.
int send_message(ExchangeSession& session, const std::vector<std::uint8_t>& message);

// Receives one message over the first bytes of `destination`, whose size is
// the largest payload accepted and never changes; `session.received` tells how
// many bytes the message filled (0 unless the result is EXCHANGE_OK). Returns EXCHANGE_OK,
// EXCHANGE_NO_DATA or EXCHANGE_NO_FIN, after a 1 ms pause. Socket failures
// leave as std::system_error, as in send_message.
int receive_message(ExchangeSession& session, std::vector<std::uint8_t>& destination);

}  // namespace devip
