#pragma once

// Small fixtures shared by the suites: loopback ports, raw datagrams and
// captured console output.

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace devip::testing {

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port();

// Sends one datagram from an ephemeral loopback socket to 127.0.0.1:`port`.
void send_datagram(std::uint16_t port, const std::vector<std::uint8_t>& bytes,
                   const std::string& address = "127.0.0.1");

// Bytes from hex text; blanks and line ends are ignored ("05 00 0a").
std::vector<std::uint8_t> from_hex(const std::string& text);

// zlib's CRC-32 of the first `count` bytes, as the four little-endian bytes a frame stores.
std::vector<std::uint8_t> zlib_crc_bytes(const std::vector<std::uint8_t>& bytes, std::size_t count);

// A frame built independently of the engine, its CRC by zlib: any type, any
// length field, any payload.
std::vector<std::uint8_t> sealed(std::uint8_t type, std::uint32_t length_field, std::uint64_t uid,
                                 const std::vector<std::uint8_t>& payload);

// What the suites run on, for the few cases that one host cannot bear.
enum class TestHost { POSIX, WINDOWS, WINE };

// The host of this run; Wine is told from Windows by its own ntdll export.
TestHost test_host();

// Redirects a stream into a string for its lifetime.
class CaptureStream {
public:
    explicit CaptureStream(std::ostream& stream) : stream_(stream), old_(stream.rdbuf(text_.rdbuf())) {}
    ~CaptureStream() { stream_.rdbuf(old_); }
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;
    std::string text() const { return text_.str(); }

private:
    std::ostream& stream_;
    std::ostringstream text_;
    std::streambuf* old_;
};

}  // namespace devip::testing
