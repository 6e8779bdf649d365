#include "discovery/local_interfaces.hpp"

#include <regex>

#include "platform/platform.hpp"

namespace devip {

std::vector<std::string> list_local_ipv4() {
    return platform::local_ipv4_addresses();
}

bool lookup_subnet_mask(Ipv4Bytes& mask, std::string address) {
    std::string text;
    if (platform::read_interface_text(text) != 0) {
        return false;
    }
    std::uint32_t value = 0;
    if (!find_subnet_mask(text, address, value)) {
        return false;
    }
    mask = u32_to_bytes(value);
    return true;
}

bool find_subnet_mask(const std::string& text, const std::string& address, std::uint32_t& mask) {
    static const std::regex dotted_quad(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", std::regex::ECMAScript);
    bool seen = false;
    for (auto match = std::sregex_iterator(text.begin(), text.end(), dotted_quad);
         match != std::sregex_iterator(); ++match) {
        if (seen) {
            mask = dotted_to_u32(match->str());
            return true;
        }
        seen = match->str() == address;
    }
    return false;
}

std::uint32_t dotted_to_u32(std::string text) {
    std::uint32_t value = 0;
    std::uint32_t part = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x30 && byte <= 0x39) {
            part = part * 10U + (byte - 0x30U);
        } else {
            value = value * 256U + part;
            part = 0;
        }
    }
    return value * 256U + part;
}

}  // namespace devip
