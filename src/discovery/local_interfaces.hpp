#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ipv4_text.hpp"

namespace devip {

// The host's IPv4 addresses in dotted decimal, in the platform's order;
// empty when there are none or when they cannot be listed. Never throws.
std::vector<std::string> list_local_ipv4();

// Writes the subnet mask of local `address` into `mask` when the interface
// text names one; otherwise leaves `mask` as it is. Returns true when written.
bool lookup_subnet_mask(Ipv4Bytes& mask, std::string address);

// The mask rule on a given interface text: the first dotted quad after the
// first quad that equals `address` character for character. Returns true
// and sets `mask` when there is one.
bool find_subnet_mask(const std::string& text, const std::string& address, std::uint32_t& mask);

// Dotted text to a 32-bit value, first part most significant. Digits build a
// part, any other byte closes one; arithmetic wraps, nothing is range-checked.
std::uint32_t dotted_to_u32(std::string text);

}  // namespace devip
