#pragma once

// Socket steps that both sides of the platform layer share.

#include <asio/ip/udp.hpp>
#include <system_error>

namespace devip::platform {

// (Re)opens `socket` for IPv4 with the broadcast option, and address reuse
// when `share_port` is set. Returns the first error, with the socket closed again.
std::error_code reopen_for_broadcast(asio::ip::udp::socket& socket, bool share_port = false);

// Binds `socket` to `endpoint`. Returns the error, with the socket closed.
std::error_code bind_or_close(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& endpoint);

}  // namespace devip::platform
