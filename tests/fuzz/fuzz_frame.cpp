// check_reply_frame and the engine's judgement of a received datagram. The
// first input byte picks the step and the receive buffer's size; the rest is
// the datagram, cut to that buffer as the socket would cut it.

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "exchange/engine_detail.hpp"
#include "exchange/frame.hpp"

namespace {

constexpr std::uint64_t UID = 0x0102030405060708ULL;

struct Harness {
    asio::io_context io;
    asio::ip::udp::socket socket{io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
    asio::ip::udp::endpoint peer{asio::ip::make_address_v4("127.0.0.1"), 9};
    devip::ExchangeSession session;
    Harness() {
        session.io = &io;
        session.socket = &socket;
        session.peer = &peer;
        session.device_uid = UID;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    static Harness harness;
    const bool receive_phase = (data[0] & 1) != 0;
    const std::int32_t step_codes[] = {devip::STEP_AWAIT_DATA, devip::STEP_SEND_DATA,
                                       devip::STEP_SEND_DATA_ACK, devip::STEP_SEND_FIN};
    const std::int32_t step_code = step_codes[(data[0] >> 1) % 4];

    // Receive phase: destination of 24 bytes, buffer of 41; send phase: buffer of 58.
    std::vector<std::uint8_t> destination(24, 0xEE);
    std::vector<std::uint8_t> buffer(receive_phase ? 41 : 58, 0);
    std::copy_n(data + 1, std::min(size - 1, buffer.size()), buffer.begin());

    std::uint32_t length = 0;
    if (devip::check_reply_frame(buffer, UID, length) == 0 && 17 + std::size_t{length} > buffer.size()) {
        std::abort();  // accepted a frame that does not fit its buffer
    }

    asio::steady_timer timer(harness.io);
    std::mutex lock;
    devip::ExchangeStep step{.session = harness.session,
                             .timer = timer,
                             .data = &destination,
                             .receive_buffer = buffer,
                             .step_code = step_code,
                             .resends = 0,
                             .result = devip::EXCHANGE_OK,
                             .receive_size = static_cast<std::uint32_t>(buffer.size()),
                             .lock = lock,
                             .done = false};
    devip::on_frame_received(std::error_code(), size - 1, step);
    // A rejected datagram re-arms the receive: cancel it and let it finish.
    std::error_code ignored;
    harness.socket.cancel(ignored);
    harness.io.restart();
    harness.io.run();
    if (destination.size() != 24) {
        std::abort();
    }
    return 0;
}
