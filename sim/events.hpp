#pragma once

// The simulator's report: one JSON object per line, one line per event, so
// that a test can read what the devices saw and did. Every object starts with
// "event" (its name) and "t_ms" (milliseconds since the log was made).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "common/ipv4_text.hpp"
#include "discovery/device_table.hpp"

namespace devip::sim {

using Json = nlohmann::ordered_json;

// Shared by every thread of the simulator; `emit_event` serialises the lines.
struct EventLog {
    std::ostream* out = nullptr;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::mutex lock;
};

// Writes one line {"event": name, "t_ms": ..., fields...} and flushes it.
void emit_event(EventLog& log, const std::string& name, const Json& fields = Json::object());

// "FRAME_DATA" and so on for the four frame types, "unknown" for any other byte.
std::string frame_type_name(std::uint8_t type);

// Dotted text of an address or mask.
inline std::string address_text(const Ipv4Bytes& bytes) { return format_ipv4(bytes); }

}  // namespace devip::sim
