/*
 * Builds frames byte by byte, sends raw datagrams and checks captured text for the suites.
 * sealed() lays out type, length, UID and payload, then has zlib_crc_bytes() checksum all of it
 * and appends the result. The UDP helpers each open a socket of their own that closes on return,
 * and no function here keeps state between calls.
 */
#include "support/test_support.hpp"

#include <zlib.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cctype>

namespace devip::testing {

std::vector<std::uint8_t> zlib_crc_bytes(const std::vector<std::uint8_t>& bytes, std::size_t count) {
    const auto crc = static_cast<std::uint32_t>(::crc32(0L, bytes.data(), static_cast<uInt>(count)));
    return {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
            static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)};
}

// `length_field` is written as given and not compared with the payload's size, so the two can
// disagree under a right CRC.
std::vector<std::uint8_t> sealed(std::uint8_t type, std::uint32_t length_field, std::uint64_t uid,
                                 const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> frame = {
        type, static_cast<std::uint8_t>(length_field), static_cast<std::uint8_t>(length_field >> 8),
        static_cast<std::uint8_t>(length_field >> 16), static_cast<std::uint8_t>(length_field >> 24)};
    for (int i = 0; i < 8; ++i) {
        // Lowest byte first: a uid of 0x0102 gives 02, 01 and six zeros.
        frame.push_back(static_cast<std::uint8_t>(uid >> (8 * i)));
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    const auto crc = zlib_crc_bytes(frame, frame.size());
    frame.insert(frame.end(), crc.begin(), crc.end());
    return frame;
}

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
    // -1 means that no digit is waiting for its partner: "0a" holds 0, then pushes 0 * 16 + 10. A
    // last digit without a partner is dropped.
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
        // The first line end must be the last character, so "a\nb\n" fails. An empty piece is
        // ruled out first: its size() - 1 wraps round to npos, which is what find() returns there.
        return !piece.empty() && piece.find('\n') == piece.size() - 1;
    });
}

}  // namespace devip::testing
