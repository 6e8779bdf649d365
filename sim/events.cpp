/*
 * Formats each simulator event as a single JSON line written under one lock, and turns frame type
 * bytes into names.
 */
#include "sim/events.hpp"

#include "exchange/frame.hpp"

namespace devip::sim {

void emit_event(EventLog& log, const std::string& name, const Json& fields) {
    const auto elapsed = std::chrono::steady_clock::now() - log.start;
    Json line = {{"event", name},
                 {"t_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}};
    // A key named event or t_ms in `fields` would replace the value set above.
    line.update(fields);
    const std::string text = line.dump();
    // The text is complete before locking, so the lock covers only the write.
    const std::lock_guard<std::mutex> guard(log.lock);
    *log.out << text << std::endl;
}

std::string frame_type_name(std::uint8_t type) {
    switch (type) {
        case FRAME_DATA:
            return "FRAME_DATA";
        case FRAME_DATA_ACK:
            return "FRAME_DATA_ACK";
        case FRAME_FIN:
            return "FRAME_FIN";
        case FRAME_FIN_ACK:
            return "FRAME_FIN_ACK";
        default:
            return "unknown";
    }
}

}  // namespace devip::sim
