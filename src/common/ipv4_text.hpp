#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace devip {

// Four bytes of an address or mask, most significant octet first (dotted order).
using Ipv4Bytes = std::array<std::uint8_t, 4>;

// Dotted-decimal text of four bytes, byte 0 first: {192,168,1,20} -> "192.168.1.20".
std::string format_ipv4(const Ipv4Bytes& bytes);

// Strict dotted decimal ("198.18.0.11", nothing else) into four bytes. Returns
// 0, or 1 and leaves `bytes` as they were when the text is not an address.
int parse_ipv4(const std::string& text, Ipv4Bytes& bytes);

// The four bytes of a 32-bit value, most significant first.
Ipv4Bytes u32_to_bytes(std::uint32_t value);

}  // namespace devip
