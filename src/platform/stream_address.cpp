// A connection's addresses, through asio's socket calls on both sides.

#include <asio/detail/socket_ops.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/platform.hpp"

namespace devip::platform {

// On an error `ip` and `port` keep the values the caller gave them.
void socket_address(NativeSocket socket, bool peer, std::string& ip, int& port) {
    asio::ip::tcp::endpoint endpoint;
    // Goes in as the room available and comes back as the length used, which resize then checks
    // and applies before the address is read.
    std::size_t size = endpoint.capacity();
    std::error_code ec;
    if (peer) {
        asio::detail::socket_ops::getpeername(socket, endpoint.data(), &size, false, ec);
    } else {
        asio::detail::socket_ops::getsockname(socket, endpoint.data(), &size, ec);
    }
    if (ec) {
        return;
    }
    endpoint.resize(size);
    ip = endpoint.address().to_string();
    port = endpoint.port();
}

}  // namespace devip::platform
