#include "support/test_support.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cctype>

namespace devip::testing {

std::uint16_t free_udp_port() {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return socket.local_endpoint().port();
}

void send_datagram(std::uint16_t port, const std::vector<std::uint8_t>& bytes, const std::string& address) {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    socket.send_to(asio::buffer(bytes), asio::ip::udp::endpoint(asio::ip::make_address_v4(address), port));
}

std::vector<std::uint8_t> from_hex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    int high = -1;
    for (const char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            continue;
        }
        const int nibble =
            std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + nibble));
            high = -1;
        }
    }
    return bytes;
}

bool whole_lines(const std::vector<std::string>& pieces) {
    return std::all_of(pieces.begin(), pieces.end(), [](const std::string& piece) {
        return !piece.empty() && piece.find('\n') == piece.size() - 1;
    });
}

}  // namespace devip::testing
