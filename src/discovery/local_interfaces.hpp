#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ipv4_text.hpp"

namespace devip {

// The host's IPv4 addresses in dotted decimal, in the platform's order;
// empty when there are none or when they cannot be listed. Never throws.
std::vector<std::string> list_local_ipv4();

// A local address with the index of the interface it was listed on (0: not
// known; the socket is then bound to the address itself).
struct LocalAddress {
    std::string address;
    unsigned interface_index = 0;
};

// The addresses of list_local_ipv4, each with its interface: one address may
// sit on two interfaces, so the address alone does not name one.
std::vector<LocalAddress> list_local_addresses();

// Addresses given as text, each with the first interface that holds it, from
// one listing of the system.
std::vector<LocalAddress> with_interfaces(const std::vector<std::string>& addresses);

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
