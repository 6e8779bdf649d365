#include "ctl/core/capture.hpp"

#include <algorithm>
#include <atomic>

#include "ctl/capture/pcap_file.hpp"

namespace devip::ctl {

namespace {

constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr std::uint8_t IPV4_TTL = 64;
constexpr std::uint8_t IPPROTO_UDP_NUMBER = 17;
constexpr std::size_t IPV4_HEADER = 20;
constexpr std::size_t UDP_HEADER = 8;

std::atomic<Capture*> the_process_capture{nullptr};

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
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < IPV4_HEADER; i += 2) {
        sum += static_cast<std::uint32_t>(header[i] << 8 | header[i + 1]);
    }
    while (sum > 0xffff) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

const FrameTap the_process_tap{[](const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to,
                                  const std::uint8_t* data, std::size_t size) {
    Capture* capture = process_capture();
    if (capture != nullptr) {
        capture_datagram(*capture, {from, to, data, size, std::chrono::system_clock::now()});
    }
}};

}  // namespace

std::vector<std::uint8_t> captured_frame(const CapturedDatagram& datagram) {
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
    put_u16_be(frame, static_cast<std::uint16_t>(IPV4_HEADER + UDP_HEADER + payload));
    frame.insert(frame.end(), {0x00, 0x00, 0x00, 0x00, IPV4_TTL, IPPROTO_UDP_NUMBER, 0x00, 0x00});
    const auto source_bytes = source.to_bytes();
    const auto destination_bytes = destination.to_bytes();
    frame.insert(frame.end(), source_bytes.begin(), source_bytes.end());
    frame.insert(frame.end(), destination_bytes.begin(), destination_bytes.end());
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

int open_capture(Capture& capture, const std::string& path, std::string& error) {
    const std::lock_guard<std::mutex> guard(capture.lock);
    close_capture_file(capture.file);
    capture.file = nullptr;
    capture.path = path;
    capture.written = 0;
    capture.failed = false;
    return open_capture_file(path, capture.file, error);
}

int capture_datagram(Capture& capture, const CapturedDatagram& datagram) {
    const std::vector<std::uint8_t> frame = captured_frame(datagram);
    const std::lock_guard<std::mutex> guard(capture.lock);
    if (capture.file == nullptr || capture.failed) {
        return 1;
    }
    if (write_capture_record(*capture.file, datagram.time, frame) != 0) {
        capture.failed = true;
        return 1;
    }
    ++capture.written;
    return 0;
}

void close_capture(Capture& capture) {
    const std::lock_guard<std::mutex> guard(capture.lock);
    close_capture_file(capture.file);
    capture.file = nullptr;
}

Capture* process_capture() { return the_process_capture.load(); }

void set_process_capture(Capture* capture) { the_process_capture.store(capture); }

const FrameTap* process_frame_tap() { return process_capture() != nullptr ? &the_process_tap : nullptr; }

}  // namespace devip::ctl
