#include "exchange/engine.hpp"

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <chrono>
#include <thread>

#include "common/byte_order.hpp"
#include "exchange/engine_detail.hpp"
#include "exchange/frame.hpp"

namespace devip {

namespace {

ExchangeTiming timing_of(const ExchangeSession& session) {
    return ExchangeTiming{.data_retries = session.data_retries,
                          .data_timeout_ms = session.data_timeout_ms,
                          .close_retries = session.close_retries,
                          .retry_timeout_ms = session.retry_timeout_ms};
}

// A call's state before its first step: no resends yet, result 0.
ExchangeStep new_call(ExchangeSession& session, asio::steady_timer& timer, std::vector<std::uint8_t>* data,
                      std::vector<std::uint8_t>& receive_buffer, std::mutex& lock) {
    return ExchangeStep{.session = session,
                        .timer = timer,
                        .data = data,
                        .receive_buffer = receive_buffer,
                        .step_code = STEP_NONE,
                        .resends = 0,
                        .result = EXCHANGE_OK,
                        .receive_size = 0,
                        .lock = lock,
                        .done = false};
}

void start_wait(ExchangeStep& step) {
    step.timer.async_wait([&step](const std::error_code& error) { on_step_timer(error, step); });
}

void start_receive(ExchangeStep& step) {
    step.session.socket->async_receive_from(
        asio::buffer(step.receive_buffer), step.session.sender,
        [&step](const std::error_code& error, std::size_t bytes) { on_frame_received(error, bytes, step); });
}

// Zero-fills the receive buffer for the next step and readies `io` to run again.
void close_step(ExchangeStep& step) {
    step.receive_buffer.clear();
    step.receive_buffer.resize(step.receive_size);
    step.session.io->restart();
}

// True for a datagram from this side's own address and port, where the
// socket hears its own broadcasts back.
bool from_own_end(const ExchangeSession& session) {
    std::error_code ec;
    const auto bound = session.socket->local_endpoint(ec);
    if (ec || session.sender.port() != bound.port() || !session.sender.address().is_v4()) {
        return false;
    }
    const auto from = session.sender.address().to_v4();
    return from == session.local_address || (!bound.address().is_unspecified() && from == bound.address());
}

// This side of the session as the tap sees it: the sending address with the
// bound port, since the socket may be bound to 0.0.0.0.
asio::ip::udp::endpoint local_end(const ExchangeSession& session) {
    std::error_code ignored;
    asio::ip::udp::endpoint bound = session.socket->local_endpoint(ignored);
    if (!session.local_address.is_unspecified()) {
        bound.address(session.local_address);
    }
    return bound;
}

void send_frame(ExchangeStep& step, const std::vector<std::uint8_t>& frame) {
    step.session.socket->send_to(asio::buffer(frame), *step.session.peer);
    expect_own_copy(step.session.own_copies, frame.data(), frame.size());
    const FrameTap* tap = step.session.tap;
    if (tap != nullptr && tap->seen) {
        tap->seen(local_end(step.session), *step.session.peer, frame.data(), frame.size());
    }
}

// Shows the tap a received datagram unless this side sent it or it names
// another device: on a shared port every socket hears every device, and each
// frame belongs in the capture once, from the session it is for.
void show_received(const ExchangeStep& step, std::size_t bytes, bool own) {
    const ExchangeSession& session = step.session;
    if (session.tap == nullptr || !session.tap->seen || own) {
        return;
    }
    const std::size_t size = std::min(bytes, step.receive_buffer.size());
    std::uint64_t uid = 0;
    if (read_u64_le(step.receive_buffer.data(), size, FRAME_UID_OFFSET, uid) && uid != session.device_uid) {
        return;
    }
    session.tap->seen(session.sender, local_end(session), step.receive_buffer.data(), size);
}

// After an exception left the step's loop: no completion may outlive the
// call's buffer, timer and lock, so the pending ones are cancelled and run to
// their end here. Their handlers find `done` set and do nothing.
void abandon_step(ExchangeStep& step) {
    {
        const std::lock_guard<std::mutex> guard(step.lock);
        step.done = true;
    }
    step.timer.cancel();  // cannot fail: a timer's cancel only dequeues its waits
    std::error_code ignored;
    step.session.socket->cancel(ignored);
    step.session.io->restart();
    step.session.io->run();
    close_step(step);
}

}  // namespace

void run_step(ExchangeStep& step) {
    ExchangeSession& session = step.session;
    step.done = false;
    // Fails, and ends the call with the library's exception, on a socket that is not open.
    static_cast<void>(session.socket->local_endpoint());
    std::vector<std::uint8_t> outgoing;

    const std::int32_t code = step.step_code;
    const bool listens = code == STEP_AWAIT_DATA || code == STEP_SEND_DATA || code == STEP_SEND_DATA_ACK ||
                         code == STEP_SEND_FIN;
    try {
        if (code == STEP_AWAIT_DATA) {
            const std::size_t size = (step.data != nullptr ? step.data->size() : 0) + FRAME_OVERHEAD;
            step.receive_buffer.resize(size);
            step.receive_size = static_cast<std::uint32_t>(size);
            // One wait covers every try of the device's message.
            step.timer.expires_after(std::chrono::milliseconds(step_first_wait_ms(timing_of(session), code)));
        } else if (code == STEP_SEND_DATA) {
            outgoing = build_data_frame(session.device_uid, *step.data);
            step.data = &outgoing;
            step.receive_buffer.resize(outgoing.size() + FRAME_OVERHEAD);
            step.receive_size = static_cast<std::uint32_t>(outgoing.size() + FRAME_OVERHEAD);
            send_frame(step, outgoing);
            step.timer.expires_after(std::chrono::milliseconds(step_first_wait_ms(timing_of(session), code)));
        } else if (code == STEP_SEND_DATA_ACK || code == STEP_SEND_FIN) {
            outgoing = build_control_frame(code == STEP_SEND_DATA_ACK ? FRAME_DATA_ACK : FRAME_FIN,
                                           session.device_uid);
            step.data = &outgoing;
            send_frame(step, outgoing);
            step.timer.expires_after(std::chrono::milliseconds(step_first_wait_ms(timing_of(session), code)));
        } else if (code == STEP_SEND_FIN_ACK) {
            // The last word of the exchange is never acknowledged, so it goes out three times.
            outgoing = build_control_frame(FRAME_FIN_ACK, session.device_uid);
            for (int copy = 0; copy < 3; ++copy) {
                send_frame(step, outgoing);
            }
            step.result = EXCHANGE_OK;
        }
        if (listens) {
            start_wait(step);
            start_receive(step);
        }
        session.io->run();
    } catch (...) {
        abandon_step(step);
        throw;
    }
    close_step(step);
}

void on_frame_received(const std::error_code& error, std::size_t bytes, ExchangeStep& step) {
    std::unique_lock<std::mutex> guard(step.lock);
    if (step.done || error) {
        // After an error nothing more is heard in this step: it runs out on its timer.
        return;
    }
    const std::vector<std::uint8_t>& buffer = step.receive_buffer;
    // A copy of our own frame never counts as the peer's, our own DATA above all.
    const bool own = from_own_end(step.session) &&
                     take_own_copy(step.session.own_copies, buffer.data(), std::min(bytes, buffer.size()));
    show_received(step, bytes, own);
    std::uint32_t length = 0;
    if (!buffer.empty() && !own && buffer[FRAME_TYPE_OFFSET] == awaited_type(step.step_code) &&
        check_reply_frame(buffer, step.session.device_uid, length) == 0) {
        step.timer.cancel();
        if (step.step_code == STEP_AWAIT_DATA && step.data != nullptr) {
            // check_reply_frame keeps the payload inside the buffer, which is sized to the destination.
            const std::size_t copied = std::min(
                {static_cast<std::size_t>(length), step.data->size(), buffer.size() - FRAME_OVERHEAD});
            std::copy_n(buffer.begin() + FRAME_PAYLOAD_OFFSET, copied, step.data->begin());
            step.session.received = static_cast<std::uint32_t>(copied);
        }
        step.done = true;
        return;
    }
    // Discarded; the timer runs on untouched, so the step ends when it would have.
    guard.unlock();
    start_receive(step);
}

void on_step_timer(const std::error_code& error, ExchangeStep& step) {
    ExchangeSession& session = step.session;
    std::unique_lock<std::mutex> guard(step.lock);
    if (step.done || error == asio::error::operation_aborted) {
        return;
    }
    if (error) {
        // Any other failed wait still ends the step: with the timer gone, the
        // pending receive would hold it open until a valid frame came.
        step.result = step_failure_result(step.step_code);
    } else if (step.step_code == STEP_AWAIT_DATA) {
        step.result = EXCHANGE_NO_DATA;
    } else {
        if (step.resends < step_resend_limit(timing_of(session), step.step_code) && step.data != nullptr) {
            send_frame(step, *step.data);
            ++step.resends;
        } else {
            step.result = step_failure_result(step.step_code);
        }
    }
    if (error || step.result != EXCHANGE_OK) {
        step.done = true;
        guard.unlock();
        session.socket->cancel();
        return;
    }
    guard.unlock();
    step.timer.expires_after(std::chrono::milliseconds(session.retry_timeout_ms));
    start_wait(step);
}

int send_message(ExchangeSession& session, const std::vector<std::uint8_t>& message) {
    static_cast<void>(session.socket->local_endpoint());
    std::vector<std::uint8_t> receive_buffer;
    asio::steady_timer timer(*session.io);
    std::mutex lock;
    // `data` is shared with the receive phase, which writes the payload through
    // it; the send steps only read the message.
    ExchangeStep step =
        new_call(session, timer, const_cast<std::vector<std::uint8_t>*>(&message), receive_buffer, lock);

    step.step_code = STEP_SEND_DATA;
    run_step(step);
    if (step.result != EXCHANGE_OK) {
        return step.result;
    }
    step.data = nullptr;
    step.step_code = STEP_SEND_FIN;
    run_step(step);
    step.data = nullptr;
    return step.result;
}

int receive_message(ExchangeSession& session, std::vector<std::uint8_t>& destination) {
    static_cast<void>(session.socket->local_endpoint());
    std::vector<std::uint8_t> receive_buffer;
    asio::steady_timer timer(*session.io);
    std::mutex lock;
    ExchangeStep step = new_call(session, timer, &destination, receive_buffer, lock);
    session.received = 0;

    step.step_code = STEP_AWAIT_DATA;
    run_step(step);
    if (step.result == EXCHANGE_OK) {
        step.step_code = STEP_SEND_DATA_ACK;
        run_step(step);
        step.data = nullptr;
        if (step.result == EXCHANGE_OK) {
            step.step_code = STEP_SEND_FIN_ACK;
            run_step(step);
            step.data = nullptr;
        }
    }
    if (step.result != EXCHANGE_OK) {
        session.received = 0;
    }
    // Every receive ends with the pause, whatever its result.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return step.result;
}

}  // namespace devip
