#include "common/address_rules.hpp"

namespace devip {

std::uint32_t ipv4_value(const Ipv4Bytes& bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

Ipv4Bytes prefix_mask(unsigned prefix) {
    return u32_to_bytes(prefix == 0 ? 0U : ~std::uint32_t{0} << (32U - prefix));
}

bool is_contiguous_mask(const Ipv4Bytes& mask) {
    const std::uint32_t inverted = ~ipv4_value(mask);
    return (inverted & (inverted + 1U)) == 0;  // the host part is 0...01...1
}

UnusableBlock unusable_block(const Ipv4Bytes& address) {
    struct Block {
        std::uint32_t base;
        unsigned prefix;
        UnusableBlock block;
    };
    // The limited broadcast first: it lies inside 240/4 too.
    static constexpr Block blocks[] = {
        {0xFFFFFFFFU, 32, UnusableBlock::limited_broadcast}, {0x00000000U, 8, UnusableBlock::this_network},
        {0x7F000000U, 8, UnusableBlock::loopback},           {0xE0000000U, 4, UnusableBlock::multicast},
        {0xF0000000U, 4, UnusableBlock::reserved},
    };
    const std::uint32_t value = ipv4_value(address);
    for (const Block& each : blocks) {
        if ((value & ipv4_value(prefix_mask(each.prefix))) == each.base) {
            return each.block;
        }
    }
    return UnusableBlock::none;
}

HostPart host_part(const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    const std::uint32_t host_bits = ~ipv4_value(mask);
    if (host_bits <= 1) {
        return HostPart::host;
    }
    const std::uint32_t host = ipv4_value(address) & host_bits;
    if (host == 0) {
        return HostPart::network;
    }
    return host == host_bits ? HostPart::broadcast : HostPart::host;
}

AddressFaults address_faults(const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    AddressFaults faults;
    faults.mask = !is_contiguous_mask(mask);
    // Without a usable mask there is no subnet to place the address in.
    faults.address = unusable_block(address) != UnusableBlock::none ||
                     (!faults.mask && host_part(address, mask) != HostPart::host);
    return faults;
}

}  // namespace devip
