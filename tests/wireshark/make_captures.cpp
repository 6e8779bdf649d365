// make_captures: writes the capture files that the dissector test reads,
// built with the project's own announcement, frame and order code, so that
// what tshark is shown is what devip and its devices send.
//
//   make_captures DIRECTORY
//
// Each file is a classic pcap (LINKTYPE_ETHERNET) of UDP broadcasts, written
// through devipctl's capture (ctl/core/capture.hpp, libpcap), as --pcap
// writes its own. The files and their packets, in order:
//
//   announce_valid.pcap   3 devices; 0 devices; 1 device and 3 bytes after the CRC
//   announce_faults.pcap  bad CRC; 70 records; cut inside record 3; empty datagram
//   session.pcap          a set-IP session: the order resent once, its handshake,
//                         the reply and its handshake with three FIN_ACKs
//   orders.pcap           set root IP, DHCP on, DHCP off, an unknown command,
//                         set IP with a status, DHCP with status 3, an order
//                         and a reply with status -3
//   frame_faults.pcap     bad CRC, unknown type, UID inside the order differs,
//                         length beyond the datagram, 10 bytes, FIN with a
//                         payload, DATA_ACK answering nothing
//   noise.pcap            300 random datagrams on both ports, most of them
//                         sealed with a right CRC

#include <chrono>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "common/byte_order.hpp"
#include "common/crc32.hpp"
#include "common/protocol.hpp"
#include "ctl/core/capture.hpp"
#include "discovery/announcement.hpp"
#include "exchange/frame.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Host {
    devip::Ipv4Bytes address;
    std::uint16_t port;
};

// The PC that sends orders, and the device side (announcements and replies).
constexpr Host PC{{198, 51, 100, 1}, devip::COMMAND_PORT};
constexpr Host DEVICE{{198, 18, 0, 254}, devip::COMMAND_PORT};
constexpr Host ANNOUNCER{{198, 18, 0, 254}, 40000};

constexpr std::uint64_t SESSION_UID = 0xfedcba9876543210ULL;
constexpr std::uint64_t FIRST_UID = 0xa1b2c3d400000001ULL;

struct Packet {
    Host from;
    std::uint16_t to_port;
    Bytes payload;
};

// Writes the packets as a pcap file, broadcasts 100 ms apart. Returns 0, or 1
// after saying why when the file cannot be written.
int write_pcap(const std::string& path, const std::vector<Packet>& packets) {
    devip::ctl::Capture capture;
    std::string error;
    if (devip::ctl::open_capture(capture, path, error) != devip::ctl::CAPTURE_OK) {
        std::cerr << "make_captures: " << error << "\n";
        return 1;
    }
    auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    int failed = 0;
    for (const Packet& packet : packets) {
        const asio::ip::udp::endpoint from(asio::ip::address_v4(packet.from.address), packet.from.port);
        const asio::ip::udp::endpoint to(asio::ip::address_v4::broadcast(), packet.to_port);
        failed |= devip::ctl::capture_datagram(
            capture, {from, to, packet.payload.data(), packet.payload.size(), time});
        time += std::chrono::milliseconds(100);
    }
    devip::ctl::close_capture(capture);
    if (failed != 0) {
        std::cerr << "make_captures: cannot write " << path << "\n";
    }
    return failed;
}

devip::Ipv4Bytes address(const std::string& text) {
    devip::Ipv4Bytes bytes{};
    devip::parse_ipv4(text, bytes);
    return bytes;
}

// `count` records with consecutive UIDs and addresses 198.18.0.11 and up.
Bytes announcement(std::size_t count) {
    std::vector<devip::DeviceRecord> records;
    for (std::size_t i = 0; i < count; ++i) {
        devip::DeviceRecord record = devip::make_device_record(
            FIRST_UID + i,
            {198, 18, static_cast<std::uint8_t>((11 + i) / 256), static_cast<std::uint8_t>(11 + i)},
            {255, 254, 0, 0});
        record.bytes[8] = 0x5a;  // the uninterpreted bytes, so that the dissector shows them as they are
        record.bytes[31] = 0xa5;
        records.push_back(record);
    }
    return devip::build_announcement(records);
}

Bytes order_frame(const devip::ConfigCommand& order, std::uint64_t frame_uid) {
    return devip::build_data_frame(frame_uid, Bytes(order.bytes.begin(), order.bytes.end()));
}

// The device's reply to `order`: the same record with the device's status.
Bytes reply_frame(const devip::ConfigCommand& order, std::uint8_t status) {
    devip::ConfigCommand reply = order;
    reply.bytes[devip::COMMAND_STATUS_OFFSET] = status;
    std::uint64_t uid = 0;
    devip::read_u64_le(order.bytes.data(), order.bytes.size(), devip::COMMAND_UID_OFFSET, uid);
    return order_frame(reply, uid);
}

// Recomputes the CRC at the end of a frame after its bytes were changed.
Bytes resealed(Bytes frame) {
    const std::size_t covered = frame.size() - 4;
    devip::write_u32_le(frame.data(), frame.size(), covered, devip::crc32(frame.data(), covered));
    return frame;
}

Bytes flipped(Bytes bytes, std::size_t offset) {
    bytes[offset] ^= 0x01;
    return bytes;
}

Bytes cut(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

Packet announce(Bytes payload) { return {ANNOUNCER, devip::ANNOUNCE_PORT, std::move(payload)}; }
Packet from_pc(Bytes payload) { return {PC, devip::COMMAND_PORT, std::move(payload)}; }
Packet from_device(Bytes payload) { return {DEVICE, devip::COMMAND_PORT, std::move(payload)}; }

std::vector<Packet> announce_valid() {
    Bytes trailing = announcement(1);
    trailing.insert(trailing.end(), {0xde, 0xad, 0x00});
    return {announce(announcement(3)), announce(announcement(0)), announce(trailing)};
}

std::vector<Packet> announce_faults() {
    const Bytes three = announcement(3);
    return {announce(flipped(three, three.size() - 1)), announce(announcement(70)),
            announce(cut(three, 1 + 2 * devip::DEVICE_RECORD_SIZE + 10)), announce({})};
}

std::vector<Packet> session() {
    const devip::ConfigCommand order =
        devip::ip_order(SESSION_UID, address("198.18.5.5"), address("255.255.0.0"));
    const Bytes data = order_frame(order, SESSION_UID);
    const auto control = [](std::uint8_t type) { return devip::build_control_frame(type, SESSION_UID); };
    return {from_pc(data),
            from_pc(data),
            from_device(control(devip::FRAME_DATA_ACK)),
            from_pc(control(devip::FRAME_FIN)),
            from_device(control(devip::FRAME_FIN_ACK)),
            from_device(reply_frame(order, 0)),
            from_pc(control(devip::FRAME_DATA_ACK)),
            from_device(control(devip::FRAME_FIN)),
            from_pc(control(devip::FRAME_FIN_ACK)),
            from_pc(control(devip::FRAME_FIN_ACK)),
            from_pc(control(devip::FRAME_FIN_ACK))};
}

std::vector<Packet> orders() {
    const devip::ConfigCommand set_ip =
        devip::ip_order(FIRST_UID + 4, address("198.18.9.9"), address("255.254.0.0"));
    devip::ConfigCommand with_status =
        devip::ip_order(FIRST_UID + 5, address("198.18.9.10"), address("255.254.0.0"));
    with_status.bytes[devip::COMMAND_STATUS_OFFSET] = 5;
    return {
        from_pc(order_frame(
            devip::root_ip_order(FIRST_UID, address("198.51.100.200"), address("255.255.255.0")), FIRST_UID)),
        from_pc(order_frame(devip::dhcp_order(FIRST_UID + 1, false), FIRST_UID + 1)),
        from_pc(order_frame(devip::dhcp_order(FIRST_UID + 2, true), FIRST_UID + 2)),
        from_pc(order_frame(devip::make_config_command(9, 0, FIRST_UID + 3), FIRST_UID + 3)),
        from_pc(order_frame(with_status, FIRST_UID + 5)),
        from_pc(
            order_frame(devip::make_config_command(devip::CMD_SET_DHCP, 3, FIRST_UID + 6), FIRST_UID + 6)),
        from_pc(order_frame(set_ip, FIRST_UID + 4)),
        from_device(reply_frame(set_ip, 0xfd)),
    };
}

std::vector<Packet> frame_faults() {
    const Bytes ack = devip::build_control_frame(devip::FRAME_DATA_ACK, SESSION_UID);
    Bytes unknown = ack;
    unknown[devip::FRAME_TYPE_OFFSET] = 9;
    const Bytes foreign_order =
        order_frame(devip::ip_order(FIRST_UID, address("198.18.5.5"), address("255.255.0.0")), SESSION_UID);
    const Bytes data = order_frame(devip::dhcp_order(FIRST_UID + 1, false), FIRST_UID + 1);
    Bytes fin_with_payload = devip::build_data_frame(SESSION_UID, {1, 2, 3, 4});
    fin_with_payload[devip::FRAME_TYPE_OFFSET] = devip::FRAME_FIN;
    return {from_device(flipped(ack, devip::FRAME_UID_OFFSET + 8)),
            from_device(resealed(unknown)),
            from_pc(foreign_order),
            from_pc(cut(data, 30)),
            from_pc(cut(data, 10)),
            from_pc(resealed(fin_with_payload)),
            from_device(devip::build_control_frame(devip::FRAME_DATA_ACK, FIRST_UID + 9))};
}

// Random datagrams, the same on every run: the dissector must read them
// without an error. A third are random bytes; the others are well sealed, with
// random contents: frames of any type with up to 30 payload bytes (24 makes a
// random order), announcements of up to 4 random records, either of them at
// times cut short.
std::vector<Packet> noise() {
    std::mt19937 random(14);
    const auto random_bytes = [&random](std::size_t size) {
        Bytes bytes(size);
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(random());
        }
        return bytes;
    };
    std::vector<Packet> packets;
    for (int i = 0; i < 300; ++i) {
        const bool to_announce_port = i % 2 == 0;
        Bytes payload;
        if (i % 3 == 0) {
            payload = random_bytes(random() % 120 + 1);
        } else if (to_announce_port) {
            std::vector<devip::DeviceRecord> records(random() % 5);
            for (auto& record : records) {
                const Bytes bytes = random_bytes(devip::DEVICE_RECORD_SIZE);
                std::copy(bytes.begin(), bytes.end(), record.bytes.begin());
            }
            payload = devip::build_announcement(records);
        } else {
            const std::uint64_t uid = (std::uint64_t{random()} << 32) | random();
            payload = devip::build_data_frame(uid, random_bytes(random() % 2 == 0 ? 24 : random() % 31));
            payload[devip::FRAME_TYPE_OFFSET] = static_cast<std::uint8_t>(random() % 9);
            payload = resealed(payload);
        }
        if (random() % 8 == 0) {
            payload.resize(random() % payload.size() + 1);
        }
        packets.push_back(to_announce_port ? announce(payload) : from_device(payload));
    }
    return packets;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_captures DIRECTORY\n";
        return 2;
    }
    const std::string directory = argv[1];
    const struct {
        const char* name;
        std::vector<Packet> packets;
    } files[] = {
        {"announce_valid.pcap", announce_valid()},
        {"announce_faults.pcap", announce_faults()},
        {"session.pcap", session()},
        {"orders.pcap", orders()},
        {"frame_faults.pcap", frame_faults()},
        {"noise.pcap", noise()},
    };
    for (const auto& file : files) {
        if (write_pcap(directory + "/" + file.name, file.packets) != 0) {
            return 1;
        }
    }
    return 0;
}
