#pragma once

// Small fixtures shared by the suites: loopback ports, raw datagrams and
// captured console output.

#include <cstdint>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace devip::testing {

// Sanitized builds run several times slower, and CI runs them two suites at a
// time: a test's own time-outs and tolerances grow by this factor there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int TIME_SCALE = 3;
#else
inline constexpr int TIME_SCALE = 1;
#endif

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

// This process's id, as the system's tables of sockets name it.
unsigned this_process_id();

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

// Redirects a stream for its lifetime and keeps each write that reaches it as
// one piece: a line written whole is one piece. Safe for writers on several threads.
class CaptureWrites : private std::streambuf {
public:
    explicit CaptureWrites(std::ostream& stream) : stream_(stream), old_(stream.rdbuf(this)) {}
    ~CaptureWrites() override { stream_.rdbuf(old_); }
    CaptureWrites(const CaptureWrites&) = delete;
    CaptureWrites& operator=(const CaptureWrites&) = delete;
    std::vector<std::string> pieces() const {
        const std::lock_guard<std::mutex> guard(lock_);
        return pieces_;
    }

private:
    std::streamsize xsputn(const char* text, std::streamsize size) override {
        const std::lock_guard<std::mutex> guard(lock_);
        pieces_.emplace_back(text, static_cast<std::size_t>(size));
        return size;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const std::lock_guard<std::mutex> guard(lock_);
            pieces_.emplace_back(1, traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }
    std::ostream& stream_;
    std::streambuf* old_;
    mutable std::mutex lock_;
    std::vector<std::string> pieces_;
};

// True when every piece is exactly one line with its line end.
bool whole_lines(const std::vector<std::string>& pieces);

}  // namespace devip::testing
