#include "platform/socket_setup.hpp"

namespace devip::platform {

std::error_code reopen_for_broadcast(asio::ip::udp::socket& socket) {
    std::error_code ignored;
    socket.close(ignored);
    std::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) {
        socket.set_option(asio::socket_base::broadcast(true), ec);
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

}  // namespace devip::platform
