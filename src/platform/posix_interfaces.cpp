// Local addresses, the interface text and broadcast sockets, from getifaddrs.
// On Linux a host name usually resolves to loopback only, so the interfaces
// themselves are the reliable source.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.hpp"
#include "platform/socket_setup.hpp"

namespace devip::platform {

namespace {

std::string ipv4_text(const sockaddr* address) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) {
        return {};
    }
    return text;
}

bool is_ipv4(const ifaddrs* entry) {
    return entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET;
}

// Name of the interface that holds `address`, or empty when none does.
std::string interface_of(const asio::ip::address_v4& address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return {};
    }
    std::string name;
    const std::string wanted = address.to_string();
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (is_ipv4(entry) && ipv4_text(entry->ifa_addr) == wanted) {
            name = entry->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    return name;
}

}  // namespace

std::vector<std::string> local_ipv4_addresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return addresses;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const bool usable = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_LOOPBACK) == 0;
        if (usable && is_ipv4(entry)) {
            const std::string text = ipv4_text(entry->ifa_addr);
            if (!text.empty()) {
                addresses.push_back(text);
            }
        }
    }
    freeifaddrs(list);
    return addresses;
}

int read_interface_text(std::string& text) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return 1;
    }
    text.clear();
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (is_ipv4(entry) && entry->ifa_netmask != nullptr) {
            text += std::string(entry->ifa_name) + ": inet " + ipv4_text(entry->ifa_addr) + " netmask " +
                    ipv4_text(entry->ifa_netmask) + "\n";
        }
    }
    freeifaddrs(list);
    return 0;
}

std::error_code open_broadcast_socket(asio::ip::udp::socket& socket,
                                      const asio::ip::address_v4& local_address, std::uint16_t port) {
    std::error_code ec = reopen_for_broadcast(socket);
    if (ec) {
        return ec;
    }
    const std::string device = interface_of(local_address);
    if (!device.empty() && setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                                      static_cast<socklen_t>(device.size())) == 0) {
        if (!bind_or_close(socket, asio::ip::udp::endpoint(asio::ip::address_v4::any(), port))) {
            return {};
        }
        // The interface's wildcard port is taken. When its holder is bound to
        // another address of the interface, our unicast address may still be
        // free: datagrams sent to it then still arrive, broadcasts do not.
        ec = reopen_for_broadcast(socket);
        if (ec) {
            return ec;
        }
    }
    return bind_or_close(socket, asio::ip::udp::endpoint(local_address, port));
}

}  // namespace devip::platform
