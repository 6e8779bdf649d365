#pragma once

// The exchange as a state machine without I/O: it is given the datagrams
// heard for its device and the time, and says which frames to send and when
// it next wants to be woken. Its steps, waits, resends and results are the
// blocking engine's (exchange/engine.hpp), which reads its step rules from
// here; a driver that runs many exchanges over shared sockets (devipctl)
// keeps one machine per exchange in flight.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "exchange/engine.hpp"

namespace devip {

// Step codes. A step awaits the frame type step code + 1.
constexpr std::int32_t STEP_AWAIT_DATA = 0;     // receive: await FRAME_DATA, send nothing
constexpr std::int32_t STEP_SEND_DATA = 2;      // send: FRAME_DATA, await FRAME_DATA_ACK
constexpr std::int32_t STEP_SEND_DATA_ACK = 4;  // receive: FRAME_DATA_ACK, await FRAME_FIN
constexpr std::int32_t STEP_SEND_FIN = 6;       // send: FRAME_FIN, await FRAME_FIN_ACK
constexpr std::int32_t STEP_SEND_FIN_ACK = 8;   // receive: FRAME_FIN_ACK three times, await nothing
constexpr std::int32_t STEP_NONE = 255;         // before the first step

// The waits and resend limits of one exchange.
struct ExchangeTiming {
    std::uint32_t data_retries = 3;
    std::uint32_t data_timeout_ms = 1000;
    std::uint32_t close_retries = 3;
    std::uint32_t retry_timeout_ms = 1000;
};

// The result a step gives up with.
std::int32_t step_failure_result(std::int32_t step_code);

// How often the step may resend its frame, counted over the whole phase.
std::uint32_t step_resend_limit(const ExchangeTiming& timing, std::int32_t step_code);

// The step's first wait: data_retries x data_timeout_ms (32-bit, as the engine
// multiplies) for the awaited DATA, data_timeout_ms after a DATA, otherwise
// retry_timeout_ms.
std::uint32_t step_first_wait_ms(const ExchangeTiming& timing, std::int32_t step_code);

using ExchangeClock = std::chrono::steady_clock;

// Frames to send to the peer, in order.
using Outbox = std::vector<std::vector<std::uint8_t>>;

// One phase of one exchange: sending a message, or receiving one.
struct ExchangeMachine {
    std::uint64_t device_uid = 0;
    ExchangeTiming timing{};
    std::int32_t step_code = STEP_NONE;
    std::uint32_t resends = 0;  // over the whole phase, not reset between its steps
    std::int32_t result = EXCHANGE_OK;
    bool finished = false;
    ExchangeClock::time_point deadline{};  // when tick next acts, while not finished
    std::vector<std::uint8_t> outgoing;    // the step's frame, resent when its wait runs out
    std::size_t receive_size = 0;  // datagrams are judged cut to this size, as a receive buffer cuts them
    std::size_t capacity = 0;      // receive: the largest payload taken
    std::vector<std::uint8_t> payload;  // receive: the message, up to capacity bytes
};

// Starts the send phase of `message`: its FRAME_DATA goes into `out`.
void start_sending(ExchangeMachine& machine, std::uint64_t device_uid, const ExchangeTiming& timing,
                   const std::vector<std::uint8_t>& message, ExchangeClock::time_point now, Outbox& out);

// Starts the receive phase of a message of at most `capacity` bytes; nothing is sent yet.
void start_receiving(ExchangeMachine& machine, std::uint64_t device_uid, const ExchangeTiming& timing,
                     std::size_t capacity, ExchangeClock::time_point now, Outbox& out);

// A datagram heard from the peer's side (the driver leaves out this side's
// own). Returns true when it was the frame the step awaited.
bool exchange_heard(ExchangeMachine& machine, const std::uint8_t* data, std::size_t size,
                    ExchangeClock::time_point now, Outbox& out);

// The time passes: once the deadline is reached the step resends or gives up.
void exchange_tick(ExchangeMachine& machine, ExchangeClock::time_point now, Outbox& out);

}  // namespace devip
