// Local addresses from the resolver, the interface text from "ipconfig", and
// sockets bound to the unicast address, which Windows gives broadcasts to.

#include <asio/io_context.hpp>
#include <asio/ip/host_name.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdio>

#include "platform/platform.hpp"
#include "platform/socket_setup.hpp"

namespace devip::platform {

std::vector<std::string> local_ipv4_addresses() {
    std::vector<std::string> addresses;
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    std::error_code ec;
    const std::string host = asio::ip::host_name(ec);
    if (ec) {
        return addresses;
    }
    const auto results = resolver.resolve(host, "", asio::ip::resolver_base::address_configured, ec);
    if (ec) {
        return addresses;
    }
    for (const auto& entry : results) {
        const auto address = entry.endpoint().address();
        if (address.is_v4()) {
            addresses.push_back(address.to_string());
        }
    }
    return addresses;
}

std::vector<InterfaceAddress> local_ipv4_sources() {
    std::vector<InterfaceAddress> sources;
    for (const auto& text : local_ipv4_addresses()) {
        std::error_code ec;
        const auto address = asio::ip::make_address_v4(text, ec);
        if (!ec) {
            sources.push_back({address, 0});
        }
    }
    return sources;
}

int read_interface_text(std::string& text) {
    FILE* pipe = _popen("ipconfig", "r");
    if (pipe == nullptr) {
        return 1;
    }
    text.clear();
    char line[128];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        text += line;
    }
    _pclose(pipe);
    return 0;
}

std::vector<InterfaceAddress> interface_addresses() { return {}; }

namespace {

// Windows delivers broadcasts to a socket bound to a unicast address: no interface tie.
std::error_code open_bound(asio::ip::udp::socket& socket, const asio::ip::address_v4& local_address,
                           std::uint16_t port, bool share_port) {
    const std::error_code ec = reopen_for_broadcast(socket, share_port);
    if (ec) {
        return ec;
    }
    return bind_or_close(socket, asio::ip::udp::endpoint(local_address, port));
}

}  // namespace

std::error_code open_broadcast_socket(asio::ip::udp::socket& socket,
                                      const asio::ip::address_v4& local_address, std::uint16_t port,
                                      unsigned /*interface_index*/) {
    return open_bound(socket, local_address, port, false);
}

std::error_code open_shared_broadcast_socket(asio::ip::udp::socket& socket,
                                             const asio::ip::address_v4& local_address, std::uint16_t port,
                                             unsigned /*interface_index*/) {
    return open_bound(socket, local_address, port, true);
}

// Windows timers keep their own resolution; there is no slack to take back.
void tighten_timer_slack() {}

}  // namespace devip::platform
