/*
 * Wraps UDP datagrams in made-up Ethernet, IPv4 and UDP headers and appends them to a capture
 * file. open_capture examines the target before it empties it, capture_datagram builds a frame and
 * writes it under the capture's lock, and close_capture ends the writing. A process-wide pointer
 * leads the exchanges' tap to the current Capture. That pointer owns nothing, so the Capture must
 * outlive every thread that may still have loaded it.
 */
#include "ctl/core/capture.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "ctl/capture/pcap_file.hpp"
#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr std::uint8_t IPV4_TTL = 64;
constexpr std::uint8_t IPPROTO_UDP_NUMBER = 17;
constexpr std::size_t IPV4_HEADER = 20;
constexpr std::size_t UDP_HEADER = 8;

std::atomic<Capture*> the_process_capture{nullptr};

// Network byte order, whatever the host's own: 0x0800 goes out as 08 00.
void put_u16_be(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// A locally administered address made of the host's IPv4 address, so that each host keeps one.
void put_mac(std::vector<std::uint8_t>& out, const asio::ip::address_v4& address) {
    if (address == asio::ip::address_v4::broadcast()) {
        out.insert(out.end(), 6, 0xff);
        return;
    }
    const auto bytes = address.to_bytes();
    out.insert(out.end(), {0x02, 0x00});
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The one's complement sum over the IPv4 header, as its checksum field wants it.
std::uint16_t ipv4_checksum(const std::uint8_t* header) {
    // The header's checksum field must still be zero here, since it is summed with the rest.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < IPV4_HEADER; i += 2) {
        sum += static_cast<std::uint32_t>(header[i] << 8 | header[i + 1]);
    }
    // One fold can carry again, hence the loop: 0x2fffe becomes 0xfffe + 2 = 0x10000, and then 1.
    while (sum > 0xffff) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

const FrameTap the_process_tap{[](const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to,
                                  const std::uint8_t* data, std::size_t size) {
    // Loaded once, so that the test and the use see the same pointer. It can be null even here: a
    // tap handed out earlier stays valid after the capture is taken away.
    Capture* capture = process_capture();
    if (capture != nullptr) {
        capture_datagram(*capture, {from, to, data, size, std::chrono::system_clock::now()});
    }
}};

// The first four bytes of a pcap file in either byte order, in micro- or
// nanoseconds, and of a pcapng file (its section header block, a palindrome).
constexpr std::uint32_t CAPTURE_MAGICS[] = {0xa1b2c3d4, 0xd4c3b2a1, 0xa1b23c4d, 0x4d3cb2a1, 0x0a0d0d0a};

bool starts_as_capture(std::FILE* file) {
    std::uint8_t head[4] = {};
    // A file shorter than four bytes fails the read and so counts as no capture.
    if (std::fseek(file, 0, SEEK_SET) != 0 || std::fread(head, 1, sizeof head, file) != sizeof head) {
        return false;
    }
    // Put together byte by byte, so the value is the same on any host; files written in the other
    // byte order match through their own entries in the list.
    const std::uint32_t magic = static_cast<std::uint32_t>(head[0]) << 24 |
                                static_cast<std::uint32_t>(head[1]) << 16 |
                                static_cast<std::uint32_t>(head[2]) << 8 | head[3];
    return std::find(std::begin(CAPTURE_MAGICS), std::end(CAPTURE_MAGICS), magic) != std::end(CAPTURE_MAGICS);
}

// Why the capture must not replace `opened`, or empty when it may.
std::string capture_refusal(const platform::RegularFile& opened, const std::vector<RunFile>& run_files) {
    for (const RunFile& other : run_files) {
        // Compares the files themselves rather than their paths, so a link or another spelling of
        // the same path is caught too.
        if (platform::same_file(opened.identity, platform::identity_of_path(other.path))) {
            return "it is also this command's " + other.role + " " + other.path;
        }
    }
    // Catches a stream redirected to the same file, such as standard output sent to the capture's
    // path.
    const struct {
        std::FILE* stream;
        const char* name;
    } streams[] = {{stdin, "standard input"}, {stdout, "standard output"}, {stderr, "standard error"}};
    for (const auto& stream : streams) {
        if (platform::same_file(opened.identity, platform::identity_of_stream(stream.stream))) {
            return std::string("it is also this command's ") + stream.name;
        }
    }
    // An empty file has nothing to lose and passes without a look at its content.
    if (opened.size != 0 && !starts_as_capture(opened.file)) {
        return "it holds something that is no capture (no pcap or pcapng magic number)";
    }
    return {};
}

}  // namespace

std::vector<std::uint8_t> captured_frame(const CapturedDatagram& datagram) {
    // Null data means no payload, whatever `size` says. The cap keeps the total length within its
    // 16-bit field: 20 + 8 + 65507 = 65535.
    const std::size_t payload = datagram.data == nullptr ? 0 : std::min(datagram.size, CAPTURE_MAX_PAYLOAD);
    const auto source =
        datagram.from.address().is_v4() ? datagram.from.address().to_v4() : asio::ip::address_v4();
    const auto destination =
        datagram.to.address().is_v4() ? datagram.to.address().to_v4() : asio::ip::address_v4();
    std::vector<std::uint8_t> frame;
    frame.reserve(CAPTURE_HEADERS + payload);
    put_mac(frame, destination);
    put_mac(frame, source);
    put_u16_be(frame, ETHERTYPE_IPV4);

    const std::size_t ip_start = frame.size();
    frame.insert(frame.end(), {0x45, 0x00});
    // A payload of 100 bytes gives 128 here and 108 in the UDP length, which leaves out the IPv4
    // header.
    put_u16_be(frame, static_cast<std::uint16_t>(IPV4_HEADER + UDP_HEADER + payload));
    // Identification and fragment fields are zero, then TTL and protocol; the last two bytes hold
    // the checksum's place until it can be computed.
    frame.insert(frame.end(), {0x00, 0x00, 0x00, 0x00, IPV4_TTL, IPPROTO_UDP_NUMBER, 0x00, 0x00});
    const auto source_bytes = source.to_bytes();
    const auto destination_bytes = destination.to_bytes();
    frame.insert(frame.end(), source_bytes.begin(), source_bytes.end());
    frame.insert(frame.end(), destination_bytes.begin(), destination_bytes.end());
    // Computed only now because the sum covers both addresses. The result goes into bytes 10 and
    // 11 of the IPv4 header.
    const std::uint16_t checksum = ipv4_checksum(frame.data() + ip_start);
    frame[ip_start + 10] = static_cast<std::uint8_t>(checksum >> 8);
    frame[ip_start + 11] = static_cast<std::uint8_t>(checksum);

    put_u16_be(frame, datagram.from.port());
    put_u16_be(frame, datagram.to.port());
    put_u16_be(frame, static_cast<std::uint16_t>(UDP_HEADER + payload));
    put_u16_be(frame, 0);
    if (payload != 0) {
        frame.insert(frame.end(), datagram.data, datagram.data + payload);
    }
    return frame;
}

int open_capture(Capture& capture, const std::string& path, const std::vector<RunFile>& run_files,
                 std::string& error) {
    const std::lock_guard<std::mutex> guard(capture.lock);
    // A capture that is still open ends here, and the count and the failure flag start afresh, so
    // one Capture can be opened again.
    close_capture_file(capture.file);
    capture.file = nullptr;
    capture.path = path;
    capture.written = 0;
    capture.failed = false;
    if (!capture_available()) {
        // The stand-in says why; it opens nothing.
        return open_capture_file(nullptr, path, capture.file, error);
    }
    platform::RegularFile opened;
    std::string why;
    if (platform::open_regular_file(path, false, opened, why) != platform::OPEN_OK) {
        error = "cannot write the capture " + path + ": " + why;
        return CAPTURE_CANNOT_OPEN;
    }
    // Has to come before empty_file: the check reads the old content, and a refused file must keep
    // it.
    const std::string refusal = capture_refusal(opened, run_files);
    if (!refusal.empty()) {
        std::fclose(opened.file);
        if (opened.created) {
            std::remove(path.c_str());
        }
        error = "will not write the capture over " + path + ": " + refusal;
        return CAPTURE_REFUSED;
    }
    if (platform::empty_file(opened.file) != 0) {
        // The message is made before fclose, which may change errno.
        error = "cannot write the capture " + path + ": " + std::strerror(errno);
        std::fclose(opened.file);
        return CAPTURE_CANNOT_OPEN;
    }
    // From here the stream is in open_capture_file's hands; it is not closed here, whatever comes
    // back.
    return open_capture_file(opened.file, path, capture.file, error);
}

int open_capture(Capture& capture, const std::string& path, std::string& error) {
    return open_capture(capture, path, {}, error);
}

int capture_datagram(Capture& capture, const CapturedDatagram& datagram) {
    // Built before the lock is taken, so that threads wait for each other only while a record is
    // written.
    const std::vector<std::uint8_t> frame = captured_frame(datagram);
    const std::lock_guard<std::mutex> guard(capture.lock);
    if (capture.file == nullptr || capture.failed) {
        return 1;
    }
    if (write_capture_record(*capture.file, datagram.time, frame) != 0) {
        // Stays set until open_capture clears it, so nothing is appended after a record that may
        // be incomplete.
        capture.failed = true;
        return 1;
    }
    ++capture.written;
    return 0;
}

void close_capture(Capture& capture) {
    const std::lock_guard<std::mutex> guard(capture.lock);
    close_capture_file(capture.file);
    // Makes a later capture_datagram return 1 instead of writing to a closed file.
    capture.file = nullptr;
}

Capture* process_capture() { return the_process_capture.load(); }

void set_process_capture(Capture* capture) { the_process_capture.store(capture); }

const FrameTap* process_frame_tap() { return process_capture() != nullptr ? &the_process_tap : nullptr; }

}  // namespace devip::ctl
