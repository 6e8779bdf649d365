/*
 * Runs one phase of an exchange, sending or receiving, purely from calls made by its driver. A
 * start function resets the machine, exchange_heard moves it on when the awaited frame arrives,
 * and exchange_tick resends or gives up once the deadline is reached. Sending passes through step
 * codes 2 and 6, receiving through 0, 4 and 8. Frames to transmit are appended to the caller's
 * Outbox, which is not cleared here. Once finished is set, hearing and ticking change nothing
 * until the machine is started again.
 */
#include "exchange/machine.hpp"

#include <algorithm>

#include "exchange/frame.hpp"

namespace devip {

// Each result names the frame that failed to arrive: in STEP_SEND_DATA_ACK the message is already
// stored and the peer's FIN is missing. STEP_SEND_FIN takes the default.
std::int32_t step_failure_result(std::int32_t step_code) {
    switch (step_code) {
        case STEP_AWAIT_DATA:
            return EXCHANGE_NO_DATA;
        case STEP_SEND_DATA:
            return EXCHANGE_NO_DATA_ACK;
        case STEP_SEND_DATA_ACK:
            return EXCHANGE_NO_FIN;
        default:
            return EXCHANGE_NO_FIN_ACK;
    }
}

std::uint32_t step_resend_limit(const ExchangeTiming& timing, std::int32_t step_code) {
    switch (step_code) {
        case STEP_SEND_DATA:
            return timing.data_retries;
        case STEP_SEND_DATA_ACK:
        case STEP_SEND_FIN:
            return timing.close_retries;
        default:
            return 0;  // awaiting DATA there is nothing to resend
    }
}

std::uint32_t step_first_wait_ms(const ExchangeTiming& timing, std::int32_t step_code) {
    switch (step_code) {
        case STEP_AWAIT_DATA:
            // 3 x 1000 = 3000 ms with the defaults. This step never resends, so the one wait is
            // all the time the message gets.
            return timing.data_retries * timing.data_timeout_ms;
        case STEP_SEND_DATA:
            return timing.data_timeout_ms;
        default:
            return timing.retry_timeout_ms;
    }
}

namespace {

// Leaves resends as it is, so the count carries over from the step before.
void enter_step(ExchangeMachine& machine, std::int32_t step_code, ExchangeClock::time_point now,
                Outbox& out) {
    machine.step_code = step_code;
    machine.outgoing.clear();
    if (step_code == STEP_SEND_FIN_ACK) {
        // The last word of the exchange is never acknowledged, so it goes out three times.
        const auto frame = build_control_frame(FRAME_FIN_ACK, machine.device_uid);
        out.insert(out.end(), 3, frame);
        machine.result = EXCHANGE_OK;
        machine.finished = true;
        // No deadline is needed: exchange_tick tests finished first.
        return;
    }
    if (step_code == STEP_SEND_DATA_ACK || step_code == STEP_SEND_FIN) {
        machine.outgoing = build_control_frame(step_code == STEP_SEND_DATA_ACK ? FRAME_DATA_ACK : FRAME_FIN,
                                               machine.device_uid);
        out.push_back(machine.outgoing);
    }
    machine.deadline = now + std::chrono::milliseconds(step_first_wait_ms(machine.timing, step_code));
}

void begin(ExchangeMachine& machine, std::uint64_t device_uid, const ExchangeTiming& timing) {
    // Replacing the whole machine drops the old resend count, payload and finished flag, so this
    // has to come before any field is set.
    machine = ExchangeMachine{};
    machine.device_uid = device_uid;
    machine.timing = timing;
}

}  // namespace

void start_sending(ExchangeMachine& machine, std::uint64_t device_uid, const ExchangeTiming& timing,
                   const std::vector<std::uint8_t>& message, ExchangeClock::time_point now, Outbox& out) {
    begin(machine, device_uid, timing);
    machine.step_code = STEP_SEND_DATA;
    // A 10-byte message makes a 27-byte frame and a receive_size of 44, ample for the 17-byte
    // control frames awaited.
    machine.outgoing = build_data_frame(device_uid, message);
    // The replies of both send steps are read into a buffer sized after the DATA frame.
    machine.receive_size = machine.outgoing.size() + FRAME_OVERHEAD;
    out.push_back(machine.outgoing);
    machine.deadline = now + std::chrono::milliseconds(step_first_wait_ms(timing, STEP_SEND_DATA));
}

void start_receiving(ExchangeMachine& machine, std::uint64_t device_uid, const ExchangeTiming& timing,
                     std::size_t capacity, ExchangeClock::time_point now, Outbox& out) {
    begin(machine, device_uid, timing);
    machine.capacity = capacity;
    // With capacity 100, datagrams are cut to 117 bytes. A frame declaring 101 payload bytes needs
    // 118, so check_reply_frame refuses it and no shortened message is stored.
    machine.receive_size = capacity + FRAME_OVERHEAD;
    enter_step(machine, STEP_AWAIT_DATA, now, out);
}

bool exchange_heard(ExchangeMachine& machine, const std::uint8_t* data, std::size_t size,
                    ExchangeClock::time_point now, Outbox& out) {
    // The size test must precede the read of the type byte. A repeated DATA (type 1) heard while
    // FIN (type 5) is awaited is ignored here; the DATA_ACK goes out again only from
    // exchange_tick.
    if (machine.finished || size == 0 || data[FRAME_TYPE_OFFSET] != awaited_type(machine.step_code)) {
        return false;
    }
    const std::vector<std::uint8_t> frame(data, data + std::min(size, machine.receive_size));
    std::uint32_t length = 0;
    if (check_reply_frame(frame, machine.device_uid, length) != 0) {
        return false;
    }
    switch (machine.step_code) {
        case STEP_SEND_DATA:
            enter_step(machine, STEP_SEND_FIN, now, out);
            break;
        case STEP_SEND_FIN:
            machine.finished = true;
            machine.result = EXCHANGE_OK;
            break;
        case STEP_AWAIT_DATA: {
            // check_reply_frame keeps the payload inside the frame, which is cut to the capacity.
            const std::size_t taken =
                std::min({static_cast<std::size_t>(length), machine.capacity, frame.size() - FRAME_OVERHEAD});
            // For a 27-byte frame with length 10, bytes 13 to 22 are taken. They stay in payload
            // even if the phase later ends with EXCHANGE_NO_FIN.
            machine.payload.assign(frame.begin() + FRAME_PAYLOAD_OFFSET,
                                   frame.begin() + static_cast<std::ptrdiff_t>(FRAME_PAYLOAD_OFFSET + taken));
            enter_step(machine, STEP_SEND_DATA_ACK, now, out);
            break;
        }
        case STEP_SEND_DATA_ACK:
            enter_step(machine, STEP_SEND_FIN_ACK, now, out);
            break;
        default:
            return false;
    }
    return true;
}

void exchange_tick(ExchangeMachine& machine, ExchangeClock::time_point now, Outbox& out) {
    if (machine.finished || now < machine.deadline) {
        return;
    }
    // With the defaults an unanswered DATA goes out at 0, 1000, 2000 and 3000 ms, and the phase
    // fails at 4000 ms. If DATA used two resends, FIN has one left of its three.
    if (machine.step_code != STEP_AWAIT_DATA &&
        machine.resends < step_resend_limit(machine.timing, machine.step_code) && !machine.outgoing.empty()) {
        out.push_back(machine.outgoing);
        ++machine.resends;
        // Every wait after a resend is the retry wait, in the DATA step too.
        machine.deadline = now + std::chrono::milliseconds(machine.timing.retry_timeout_ms);
        return;
    }
    machine.result = step_failure_result(machine.step_code);
    machine.finished = true;
}

}  // namespace devip
