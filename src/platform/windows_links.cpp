// The links as far as the resolver tells them: each address as an up link
// named by the address, with carrier and mask unknown (the caller looks the
// mask up in the interface text).

#include <system_error>

#include "platform/platform.hpp"

namespace devip::platform {

std::vector<LinkState> list_links() {
    std::vector<LinkState> links;
    for (const auto& address : local_ipv4_addresses()) {
        std::error_code ec;
        const auto parsed = asio::ip::make_address_v4(address, ec);
        if (ec) {
            continue;
        }
        LinkState link;
        link.name = address;
        link.index = static_cast<unsigned>(links.size() + 1);
        link.up = true;
        link.carrier = true;
        link.known = false;
        link.addresses.push_back({parsed, asio::ip::address_v4()});
        links.push_back(link);
    }
    return links;
}

}  // namespace devip::platform
