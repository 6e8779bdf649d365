/*
 * Prepares IPv4 UDP sockets for broadcast: one step opens and sets options, the next binds. Either
 * step closes the socket when it fails, so a caller can start over with the same object. The
 * three-argument open_broadcast_socket finds the interface index of its local address and passes
 * it to the four-argument overload.
 */
#include "platform/socket_setup.hpp"

#include "platform/platform.hpp"

namespace devip::platform {

std::error_code reopen_for_broadcast(asio::ip::udp::socket& socket, bool share_port) {
    std::error_code ignored;
    socket.close(ignored);
    std::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) {
        socket.set_option(asio::socket_base::broadcast(true), ec);
    }
    // Address reuse must be set before the bind to have an effect on it.
    if (!ec && share_port) {
        socket.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (ec) {
        socket.close(ignored);
    }
    return ec;
}

std::error_code bind_or_close(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& endpoint) {
    std::error_code ec;
    socket.bind(endpoint, ec);
    if (ec) {
        std::error_code ignored;
        socket.close(ignored);
    }
    return ec;
}

unsigned interface_index_of(const std::vector<InterfaceAddress>& interfaces,
                            const asio::ip::address_v4& address) {
    for (const auto& entry : interfaces) {
        if (entry.address == address) {
            return entry.index;
        }
    }
    // Real interface indexes start at 1, so 0 stands for no match.
    return 0;
}

std::error_code open_broadcast_socket(asio::ip::udp::socket& socket,
                                      const asio::ip::address_v4& local_address, std::uint16_t port) {
    return open_broadcast_socket(socket, local_address, port,
                                 interface_index_of(interface_addresses(), local_address));
}

}  // namespace devip::platform
