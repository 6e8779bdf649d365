// Windows lists addresses through the resolver, without interface names:
// each address stands as its own name.

#include "platform/platform.hpp"

namespace devip::platform {

std::vector<NamedAddress> local_ipv4_interfaces() {
    std::vector<NamedAddress> interfaces;
    for (const auto& address : local_ipv4_addresses()) {
        interfaces.push_back({address, address, 0});
    }
    return interfaces;
}

}  // namespace devip::platform
