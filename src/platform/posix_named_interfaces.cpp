// Interfaces by name from getifaddrs, for the scripting companion, which
// reports where each device was heard.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/platform.hpp"

namespace devip::platform {

std::vector<NamedAddress> local_ipv4_interfaces() {
    std::vector<NamedAddress> interfaces;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return interfaces;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const bool usable = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_LOOPBACK) == 0;
        if (!usable || entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const std::string name = entry->ifa_name;
        // One socket per interface can hold a port: its first address stands for it.
        if (std::any_of(interfaces.begin(), interfaces.end(),
                        [&name](const NamedAddress& known) { return known.name == name; })) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            interfaces.push_back({name, text});
        }
    }
    freeifaddrs(list);
    return interfaces;
}

}  // namespace devip::platform
