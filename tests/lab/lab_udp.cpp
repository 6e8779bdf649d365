// devip-lab-udp: the lab's hostile neighbour. It holds devip's ports, floods
// them with datagrams of any size, and makes binary garbage for standard input.
//
//   devip-lab-udp hold SECONDS ADDRESS PORT...
//       binds ADDRESS:PORT for each PORT, prints "holding", keeps them SECONDS
//   devip-lab-udp send ADDRESS SIZE COUNT INTERVAL_MS SEED
//       broadcasts COUNT datagrams of SIZE random bytes to ports 50002 and
//       50003, one every INTERVAL_MS, from the interface of ADDRESS
//   devip-lab-udp announce ADDRESS SIZE COUNT INTERVAL_MS
//       broadcasts COUNT valid announcements of one device (UID 5eed0001,
//       198.18.9.1/255.254.0.0) to port 50002, zero-padded to SIZE bytes
//   devip-lab-udp flood ADDRESS RECORDS COUNT INTERVAL_MS SEED
//       broadcasts COUNT valid announcements to port 50002, one every
//       INTERVAL_MS (0: at once), each of RECORDS devices with random UIDs
//       never heard before and random addresses in 198.18.0.0/15: a forger
//   devip-lab-udp bytes SIZE SEED
//       writes SIZE random bytes to standard output
//
// Exit status 0, 1 when a socket fails (with the reason on standard error), 2
// on a bad command line. Every loop is bounded by its COUNT or SECONDS.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.hpp"
#include "discovery/announcement.hpp"
#include "platform/platform.hpp"

namespace {

constexpr std::size_t MAX_DATAGRAM = 65507;  // the largest UDP payload over IPv4

int usage() {
    std::cerr << "usage: devip-lab-udp hold SECONDS ADDRESS PORT...\n"
                 "       devip-lab-udp send ADDRESS SIZE COUNT INTERVAL_MS SEED\n"
                 "       devip-lab-udp announce ADDRESS SIZE COUNT INTERVAL_MS\n"
                 "       devip-lab-udp flood ADDRESS RECORDS COUNT INTERVAL_MS SEED\n"
                 "       devip-lab-udp bytes SIZE SEED\n";
    return 2;
}

// Parses a decimal number of at most `limit`. Returns 0, or 1 when it is not one.
int parse_number(const std::string& text, unsigned long limit, unsigned long& value) {
    std::size_t used = 0;
    try {
        value = std::stoul(text, &used);
    } catch (const std::exception&) {
        return 1;
    }
    return used == text.size() && value <= limit ? 0 : 1;
}

std::vector<std::uint8_t> random_bytes(std::size_t size, std::mt19937_64& random) {
    std::vector<std::uint8_t> bytes(size);
    std::uniform_int_distribution<unsigned> byte(0, 255);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(byte(random));
    }
    return bytes;
}

int hold(const std::string& seconds_text, const std::string& address_text,
         const std::vector<std::string>& ports) {
    unsigned long seconds = 0;
    std::error_code ec;
    const auto address = asio::ip::make_address_v4(address_text, ec);
    if (parse_number(seconds_text, 3600, seconds) != 0 || ec || ports.empty()) {
        return usage();
    }
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::udp::socket>> sockets;
    for (const auto& port_text : ports) {
        unsigned long port = 0;
        if (parse_number(port_text, 65535, port) != 0) {
            return usage();
        }
        // A plain bind without address reuse, as an unrelated program would do it.
        auto socket = std::make_unique<asio::ip::udp::socket>(io);
        socket->open(asio::ip::udp::v4(), ec);
        if (!ec) {
            socket->bind({address, static_cast<std::uint16_t>(port)}, ec);
        }
        if (ec) {
            std::cerr << "devip-lab-udp: cannot hold " << address_text << ":" << port << ": " << ec.message()
                      << "\n";
            return 1;
        }
        sockets.push_back(std::move(socket));
    }
    std::cout << "holding" << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}

// An announcement of `records` devices of random UIDs and addresses in 198.18.0.0/15.
std::vector<std::uint8_t> forged_announcement(std::size_t records, std::mt19937_64& random) {
    std::vector<devip::DeviceRecord> devices;
    for (std::size_t i = 0; i < records; ++i) {
        const std::uint64_t bits = random();
        devices.push_back(devip::make_device_record(
            random(),
            {198, static_cast<std::uint8_t>(18 + (bits & 1)), static_cast<std::uint8_t>(bits >> 8),
             static_cast<std::uint8_t>(bits >> 16)},
            {255, 254, 0, 0}));
    }
    return devip::build_announcement(devices);
}

// Broadcasts each datagram that `next` makes, COUNT of them, to `ports`.
template <typename Make>
int broadcast(const std::string& address_text, unsigned long count, unsigned long interval_ms,
              const std::vector<std::uint16_t>& ports, Make next) {
    std::error_code ec;
    const auto address = asio::ip::make_address_v4(address_text, ec);
    if (ec) {
        return usage();
    }
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    // Port 0: the simulator may hold 50003 on the same interface.
    ec = devip::platform::open_broadcast_socket(socket, address, 0);
    if (ec) {
        std::cerr << "devip-lab-udp: cannot open a socket on " << address_text << ": " << ec.message()
                  << "\n";
        return 1;
    }
    for (unsigned long i = 0; i < count; ++i) {
        const std::vector<std::uint8_t> datagram = next();
        for (const std::uint16_t port : ports) {
            socket.send_to(asio::buffer(datagram), {asio::ip::address_v4::broadcast(), port}, 0, ec);
            if (ec) {
                std::cerr << "devip-lab-udp: send of " << datagram.size() << " bytes to port " << port << ": "
                          << ec.message() << "\n";
                return 1;
            }
        }
        if (i + 1 < count && interval_ms != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return usage();
    }
    const std::string& action = args[0];
    if (action == "hold" && args.size() >= 4) {
        return hold(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
    }
    unsigned long size = 0;
    unsigned long count = 0;
    unsigned long interval_ms = 0;
    unsigned long seed = 0;
    if (action == "send" && args.size() == 6 && parse_number(args[2], MAX_DATAGRAM, size) == 0 &&
        parse_number(args[3], 100000, count) == 0 && parse_number(args[4], 60000, interval_ms) == 0 &&
        parse_number(args[5], ~0UL, seed) == 0) {
        std::mt19937_64 random(seed);
        return broadcast(args[1], count, interval_ms, {devip::ANNOUNCE_PORT, devip::COMMAND_PORT},
                         [&] { return random_bytes(size, random); });
    }
    if (action == "announce" && args.size() == 5 && parse_number(args[2], MAX_DATAGRAM, size) == 0 &&
        parse_number(args[3], 100000, count) == 0 && parse_number(args[4], 60000, interval_ms) == 0) {
        std::vector<std::uint8_t> datagram = devip::build_announcement(
            {devip::make_device_record(0x5eed0001, {198, 18, 9, 1}, {255, 254, 0, 0})});
        if (datagram.size() < size) {
            datagram.resize(size, 0);
        }
        return broadcast(args[1], count, interval_ms, {devip::ANNOUNCE_PORT}, [&] { return datagram; });
    }
    unsigned long records = 0;
    if (action == "flood" && args.size() == 6 && parse_number(args[2], 255, records) == 0 &&
        parse_number(args[3], 10000000, count) == 0 && parse_number(args[4], 60000, interval_ms) == 0 &&
        parse_number(args[5], ~0UL, seed) == 0) {
        std::mt19937_64 random(seed);
        return broadcast(args[1], count, interval_ms, {devip::ANNOUNCE_PORT},
                         [&] { return forged_announcement(records, random); });
    }
    if (action == "bytes" && args.size() == 3 && parse_number(args[1], 1UL << 30, size) == 0 &&
        parse_number(args[2], ~0UL, seed) == 0) {
        std::mt19937_64 random(seed);
        const std::vector<std::uint8_t> bytes = random_bytes(size, random);
        return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() ? 0 : 1;
    }
    return usage();
}
