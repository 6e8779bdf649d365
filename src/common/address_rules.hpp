#pragma once

// Which addresses and masks a device can be given at all, whatever else is on
// the LAN: the rule devip's dialogues and devipctl's input share. Each front
// end says the refusal in its own words.

#include <cstdint>

#include "common/ipv4_text.hpp"

namespace devip {

// The address as one number, first octet most significant.
std::uint32_t ipv4_value(const Ipv4Bytes& bytes);

// The mask of a prefix length from 0 to 32.
Ipv4Bytes prefix_mask(unsigned prefix);

// True when `mask` is ones followed by zeros (0.0.0.0 and 255.255.255.255 included).
bool is_contiguous_mask(const Ipv4Bytes& mask);

// The blocks of addresses that no device can hold, whatever its mask.
enum class UnusableBlock {
    none,
    this_network,       // 0.0.0.0/8: names the sending host itself
    loopback,           // 127.0.0.0/8
    multicast,          // 224.0.0.0/4
    reserved,           // 240.0.0.0/4, 255.255.255.255 aside
    limited_broadcast,  // 255.255.255.255
};

// The block that holds `address`, or UnusableBlock::none.
UnusableBlock unusable_block(const Ipv4Bytes& address);

// Where `address` sits in its subnet under a contiguous `mask`.
enum class HostPart { host, network, broadcast };

// HostPart::network or ::broadcast when the host bits of `address` are all
// zeros or all ones; a /31 or /32 has neither, so it is always ::host.
HostPart host_part(const Ipv4Bytes& address, const Ipv4Bytes& mask);

// What keeps a device from using `address` with `mask`: a mask that is not
// contiguous; an address in an unusable block or, under a contiguous mask,
// the network or broadcast address of that mask. Neither: the pair is usable.
struct AddressFaults {
    bool address = false;
    bool mask = false;
};

// The faults of `address` with `mask` as above.
AddressFaults address_faults(const Ipv4Bytes& address, const Ipv4Bytes& mask);

}  // namespace devip
