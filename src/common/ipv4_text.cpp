#include "common/ipv4_text.hpp"

#include <algorithm>
#include <asio/ip/address_v4.hpp>

namespace devip {

std::string format_ipv4(const Ipv4Bytes& bytes) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
}

int parse_ipv4(const std::string& text, Ipv4Bytes& bytes) {
    std::error_code ec;
    const auto address = asio::ip::make_address_v4(text, ec);
    if (ec) {
        return 1;
    }
    const auto parts = address.to_bytes();
    std::copy(parts.begin(), parts.end(), bytes.begin());
    return 0;
}

Ipv4Bytes u32_to_bytes(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

}  // namespace devip
