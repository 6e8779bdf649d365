#include "discovery/local_interfaces.hpp"

#include <locale>
#include <regex>

#include "platform/platform.hpp"

namespace devip {

std::vector<std::string> list_local_ipv4() { return platform::local_ipv4_addresses(); }

std::vector<LocalAddress> list_local_addresses() {
    std::vector<LocalAddress> addresses;
    for (const auto& source : platform::local_ipv4_sources()) {
        addresses.push_back({source.address.to_string(), source.index});
    }
    return addresses;
}

std::vector<LocalAddress> with_interfaces(const std::vector<std::string>& addresses) {
    std::vector<LocalAddress> found;
    const auto interfaces =
        addresses.empty() ? std::vector<platform::InterfaceAddress>{} : platform::interface_addresses();
    for (const auto& text : addresses) {
        std::error_code ec;
        const auto address = asio::ip::make_address_v4(text, ec);
        found.push_back({text, ec ? 0U : platform::interface_index_of(interfaces, address)});
    }
    return found;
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

namespace {

const std::regex& dotted_quad_pattern() {
    static const std::regex pattern = [] {
        // libstdc++ fills the narrow() cache of ctype<char> lazily, from whichever
        // thread asks first, and listeners search in parallel: fill it once here.
        const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
        for (int c = 0; c < 256; ++c) {
            static_cast<void>(ctype.narrow(static_cast<char>(c), '\0'));
        }
        return std::regex(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", std::regex::ECMAScript);
    }();
    return pattern;
}

}  // namespace

bool find_subnet_mask(const std::string& text, const std::string& address, std::uint32_t& mask) {
    bool seen = false;
    for (auto match = std::sregex_iterator(text.begin(), text.end(), dotted_quad_pattern());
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
