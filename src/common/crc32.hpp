#pragma once

#include <cstddef>
#include <cstdint>

namespace devip {

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value
// 0xFFFFFFFF, result complemented) over `size` bytes at `data`.
// Returns 0 for an empty range. Keeps no state between calls.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

}  // namespace devip
