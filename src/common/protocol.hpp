#pragma once

#include <cstdint>

namespace devip {

// The device protocol's two UDP ports: the devices broadcast their
// announcement to the first and take orders on the second.
constexpr std::uint16_t ANNOUNCE_PORT = 50002;
constexpr std::uint16_t COMMAND_PORT = 50003;

}  // namespace devip
