#include "common/ipv4_text.hpp"

namespace devip {

std::string format_ipv4(const Ipv4Bytes& bytes) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
}

int parse_ipv4(const std::string& text, Ipv4Bytes& bytes) {
    // By hand, not by the system's parser: Windows' accepts "198.18.0" and
    // other short forms that no operator means as an address.
    Ipv4Bytes parsed{};
    std::size_t at = 0;
    for (std::size_t part = 0; part < parsed.size(); ++part) {
        if (part != 0) {
            if (at >= text.size() || text[at] != '.') {
                return 1;
            }
            ++at;
        }
        const std::size_t start = at;
        unsigned value = 0;
        while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
        }
        const std::size_t digits = at - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) {
            return 1;
        }
        parsed[part] = static_cast<std::uint8_t>(value);
    }
    if (at != text.size()) {
        return 1;
    }
    bytes = parsed;
    return 0;
}

Ipv4Bytes u32_to_bytes(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

}  // namespace devip
