#pragma once

// The engine's inner parts: the working state of one send_message or
// receive_message call and the functions that drive its steps. Only the two
// phases use them; the tests call the handlers directly to feed them errors
// that a loopback socket cannot produce.

#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <vector>

#include "exchange/engine.hpp"
#include "exchange/machine.hpp"

namespace devip {

// One call's working state, handed by reference to every handler of its steps.
struct ExchangeStep {
    ExchangeSession& session;
    asio::steady_timer& timer;
    // The message (send), the destination (receive), or while step 2, 4 or 6
    // runs, that step's outgoing frame, which the timer handler resends.
    std::vector<std::uint8_t>* data;
    std::vector<std::uint8_t>& receive_buffer;
    std::int32_t step_code;
    std::uint32_t resends;  // over the whole call, not reset between its steps
    std::int32_t result;
    std::uint32_t receive_size;  // the receive buffer's size after each step
    std::mutex& lock;
    bool done;  // the step is decided; later completions do nothing
};

// Runs the step named by `step.step_code` until it is decided, leaving the outcome in
// `step.result`. Throws the library's std::system_error only after cancelling and
// draining the step's pending operations.
void run_step(ExchangeStep& step);

// Completion of a receive: decides the step on the awaited valid frame, listens
// again after any other datagram, and stops listening after an error.
void on_frame_received(const std::error_code& error, std::size_t bytes, ExchangeStep& step);

// Completion of a timer wait: resends the step's frame while resends are left,
// otherwise sets the step's failure result and cancels the receive. An error other
// than operation_aborted counts as an expiry with no resend left.
void on_step_timer(const std::error_code& error, ExchangeStep& step);

}  // namespace devip
