// devip-bench-lab: the probes that bench/run.sh starts in the lab's
// namespaces. Each prints one JSON object per line on standard output.
// Times are CLOCK_MONOTONIC (std::chrono::steady_clock), which every network
// namespace of the machine shares, so a send in a LAN namespace and the end
// of a scan in the PC namespace can be subtracted.
//
//   now                                    prints the clock in ns
//   announce --address A --at NS           one announcement out of A's interface at NS
//   scan --at NS                           one scan_devices at NS: wall and CPU time
//   listen --at NS                         the same with plain receiver threads: the floor
//   command --local A [--rounds N]         N ping-pong rounds to `echo` and a few
//                                          1 ms sleeps, then one set_device_ip:
//                                          wall and CPU time
//   echo --address A                       answers the ping-pong of `command`
//   device --address A                     answers orders with the bare engine
//   measure --report FILE -- PROGRAM ...   runs PROGRAM; its wall, CPU and peak RSS to FILE
//
// Every wait is bounded: by a deadline, a round count or the lab's timeout.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.hpp"
#include "common/byte_order.hpp"
#include "discovery/announcement.hpp"
#include "discovery/device_table.hpp"
#include "discovery/local_interfaces.hpp"
#include "discovery/scan.hpp"
#include "exchange/engine.hpp"
#include "platform/platform.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The ping-pong's ports: the client sends to PING_PORT and hears on PONG_PORT,
// so that neither side reads its own broadcast, which the host loops back.
constexpr std::uint16_t PING_PORT = 50102;
constexpr std::uint16_t PONG_PORT = 50103;
// As long as the order's FRAME_DATA, the longest frame of a command.
constexpr std::size_t PING_BYTES = 41;
constexpr int PING_WAIT_MS = 1000;
constexpr int WARM_UP_TRIES = 50;  // the echo side may still be starting
constexpr int WARM_UP_WAIT_MS = 100;
constexpr int PAUSE_SAMPLES = 20;

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Milliseconds from `from_ns` to `to_ns`.
double ms_between(std::int64_t from_ns, std::int64_t to_ns) {
    return static_cast<double>(to_ns - from_ns) / 1e6;
}

// User plus system time of every thread of this process, ended ones included.
double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Sleeps until the clock reads `at_ns`; returns how late it woke, in ms.
double sleep_until_ns(std::int64_t at_ns) {
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at_ns)));
    return ms_between(at_ns, now_ns());
}

// One JSON object per line, flushed: several probes append to the same file.
void print(const Json& line) { std::cout << line.dump() << std::endl; }

// Returns 0 and sets `address`, or 2 (a bad command line) when `text` is not an IPv4 address.
int parse_address(const std::string& text, asio::ip::address_v4& address) {
    std::error_code ec;
    address = asio::ip::make_address_v4(text, ec);
    if (ec) {
        std::cerr << "devip-bench-lab: not an IPv4 address: " << text << "\n";
        return 2;
    }
    return 0;
}

// Opens `socket` the way devip does, so that broadcasts through `address` arrive.
int open_socket(asio::ip::udp::socket& socket, const std::string& address_text, std::uint16_t port) {
    asio::ip::address_v4 address;
    if (parse_address(address_text, address) != 0) {
        return 2;
    }
    const std::error_code ec = devip::platform::open_broadcast_socket(socket, address, port);
    if (ec) {
        std::cerr << "devip-bench-lab: cannot open port " << port << " on " << address_text << ": "
                  << ec.message() << "\n";
        return 1;
    }
    return 0;
}

// Waits up to `wait_ms` for a datagram and reads it into `buffer`.
// Returns its size, or -1 when none came.
long receive_within(asio::ip::udp::socket& socket, std::vector<std::uint8_t>& buffer, int wait_ms) {
    pollfd watched{socket.native_handle(), POLLIN, 0};
    if (poll(&watched, 1, wait_ms) <= 0) {
        return -1;
    }
    return recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
}

// Sends `datagram` to 255.255.255.255:`port`; a failure shows as a lost round.
void broadcast(asio::ip::udp::socket& socket, const std::vector<std::uint8_t>& datagram, std::uint16_t port) {
    std::error_code ec;
    socket.send_to(asio::buffer(datagram), {asio::ip::address_v4::broadcast(), port}, 0, ec);
}

// Sends one announcement of one device out of the interface of `address_text` at `at_ns`.
int run_announce(const std::string& address_text, std::int64_t at_ns, const std::string& tag) {
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    if (const int status = open_socket(socket, address_text, 0); status != 0) {
        return status;
    }
    asio::ip::address_v4 address;
    parse_address(address_text, address);
    const auto octets = address.to_bytes();
    const auto record =
        devip::make_device_record(0x5eed0000ULL + octets[2], {198, 18, octets[2], 1}, {255, 254, 0, 0});
    const auto datagram = devip::build_announcement({record});
    const double late_ms = sleep_until_ns(at_ns);
    // Taken before the send: the arrival can only be later, so the tail measured from it is an upper bound.
    const std::int64_t sent_ns = now_ns();
    broadcast(socket, datagram, devip::ANNOUNCE_PORT);
    print({{"kind", "announce"},
           {"tag", tag},
           {"address", address_text},
           {"sent_ns", sent_ns},
           {"late_ms", late_ms}});
    return 0;
}

// Runs one scan_devices at `at_ns` and prints its wall and CPU time.
int run_scan(std::int64_t at_ns, const std::string& tag, const std::string& mode) {
    const std::size_t interfaces = devip::list_local_ipv4().size();
    devip::DeviceTable table;
    const double late_ms = sleep_until_ns(at_ns);
    const double cpu_before = cpu_ms();
    const std::int64_t start_ns = now_ns();
    devip::scan_devices(table.count, table.slots, table.local_address, table.local_mask);
    const std::int64_t end_ns = now_ns();
    const double cpu = cpu_ms() - cpu_before;
    print({{"kind", "scan"},
           {"tag", tag},
           {"mode", mode},
           {"interfaces", interfaces},
           {"start_ns", start_ns},
           {"end_ns", end_ns},
           {"wall_ms", ms_between(start_ns, end_ns)},
           {"cpu_ms", cpu},
           {"count", table.count},
           {"late_ms", late_ms}});
    return 0;
}

// The floor of a scan: one plain thread per local address that waits for one
// datagram as a listener does, and nothing of devip's own work around it.
int run_listen(std::int64_t at_ns, const std::string& tag, const std::string& mode) {
    const auto addresses = devip::list_local_ipv4();
    std::atomic<int> received{0};
    const double late_ms = sleep_until_ns(at_ns);
    const double cpu_before = cpu_ms();
    const std::int64_t start_ns = now_ns();
    std::vector<std::thread> listeners;
    for (const auto& address : addresses) {
        listeners.emplace_back([&address, &received] {
            asio::io_context io;
            asio::ip::udp::socket socket(io);
            std::vector<std::uint8_t> buffer(devip::ANNOUNCE_BUFFER_SIZE, 0);
            if (open_socket(socket, address, devip::ANNOUNCE_PORT) == 0 &&
                receive_within(socket, buffer, static_cast<int>(devip::ANNOUNCE_WAIT_MS)) >= 0) {
                ++received;
            }
        });
    }
    for (auto& listener : listeners) {
        listener.join();
    }
    const std::int64_t end_ns = now_ns();
    const double cpu = cpu_ms() - cpu_before;
    print({{"kind", "scan"},
           {"tag", tag},
           {"mode", mode},
           {"interfaces", addresses.size()},
           {"start_ns", start_ns},
           {"end_ns", end_ns},
           {"wall_ms", ms_between(start_ns, end_ns)},
           {"cpu_ms", cpu},
           {"count", received.load()},
           {"late_ms", late_ms}});
    return 0;
}

// `rounds` timed round trips to the echo side; their times in microseconds.
std::vector<double> ping_pong(asio::ip::udp::socket& socket, int rounds, int& lost) {
    std::vector<std::uint8_t> ping(PING_BYTES, 0);
    std::vector<std::uint8_t> pong(PING_BYTES + 64, 0);
    std::vector<double> rtt_us;
    lost = 0;
    bool warm = false;
    for (int attempt = 0; attempt < WARM_UP_TRIES && !warm; ++attempt) {
        broadcast(socket, ping, PING_PORT);
        warm = receive_within(socket, pong, WARM_UP_WAIT_MS) > 0;
    }
    for (std::uint32_t sequence = 1; warm && sequence <= static_cast<std::uint32_t>(rounds); ++sequence) {
        devip::write_u32_le(ping.data(), ping.size(), 0, sequence);
        const std::int64_t sent_ns = now_ns();
        broadcast(socket, ping, PING_PORT);
        // A late answer to an earlier round carries an older number: skip it.
        const std::int64_t deadline_ns = sent_ns + std::int64_t{PING_WAIT_MS} * 1000000;
        bool matched = false;
        while (!matched && now_ns() < deadline_ns) {
            const long size = receive_within(socket, pong, PING_WAIT_MS);
            if (size <= 0) {
                break;
            }
            std::uint32_t echoed = 0;
            matched = devip::read_u32_le(pong.data(), static_cast<std::size_t>(size), 0, echoed) &&
                      echoed == sequence;
        }
        if (!matched) {
            ++lost;
            continue;
        }
        rtt_us.push_back(static_cast<double>(now_ns() - sent_ns) / 1e3);
    }
    if (!warm) {
        lost = rounds;
    }
    return rtt_us;
}

// The middle value (the mean of the two middle ones), 0 for none.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Times the ping-pong and the 1 ms sleep, then one set_device_ip, in this process.
int run_command(const std::string& local, int rounds, std::uint64_t uid, const std::string& tag,
                const std::string& kind) {
    Json line = {{"kind", kind}, {"tag", tag}};
    if (rounds > 0) {
        asio::io_context io;
        asio::ip::udp::socket socket(io);
        if (const int status = open_socket(socket, local, PONG_PORT); status != 0) {
            return status;
        }
        int lost = 0;
        const auto rtt_us = ping_pong(socket, rounds, lost);
        line["rtt_us"] = median(rtt_us);
        line["rtt_rounds"] = rtt_us.size();
        line["rtt_lost"] = lost;
        // What the engine's 1 ms pause really lasts here: the OS's timer slack and wake-up are not devip's.
        std::vector<double> pauses_ms;
        for (int sample = 0; sample < PAUSE_SAMPLES; ++sample) {
            const std::int64_t before_ns = now_ns();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pauses_ms.push_back(ms_between(before_ns, now_ns()));
        }
        line["pause_ms"] = median(pauses_ms);
    }
    const devip::Ipv4Bytes address{198, 18, 0, 11};
    const devip::Ipv4Bytes mask{255, 254, 0, 0};
    const double cpu_before = cpu_ms();
    const std::int64_t start_ns = now_ns();
    const int result = devip::set_device_ip(uid, address, mask);
    const std::int64_t end_ns = now_ns();
    line["wall_ms"] = ms_between(start_ns, end_ns);
    line["cpu_ms"] = cpu_ms() - cpu_before;
    line["result"] = result;
    print(line);
    return 0;
}

// Sends every ping back as a pong, until `rounds` are answered or `seconds` have passed.
int run_echo(const std::string& address, int rounds, int seconds) {
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    if (const int status = open_socket(socket, address, PING_PORT); status != 0) {
        return status;
    }
    std::vector<std::uint8_t> buffer(PING_BYTES + 64, 0);
    const std::int64_t deadline_ns = now_ns() + static_cast<std::int64_t>(seconds) * 1000000000;
    int answered = 0;
    while (answered < rounds && now_ns() < deadline_ns) {
        const long size = receive_within(socket, buffer, 100);
        if (size > 0) {
            broadcast(socket, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + size), PONG_PORT);
            ++answered;
        }
    }
    return 0;
}

// Answers `orders` orders with the project's own engine straight on the
// wire socket: a device without devip-sim's relay and log, for comparison.
int run_device(const std::string& address, std::uint64_t uid, int orders, int seconds) {
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    if (const int status = open_socket(socket, address, devip::COMMAND_PORT); status != 0) {
        return status;
    }
    const asio::ip::udp::endpoint peer{asio::ip::address_v4::broadcast(), devip::COMMAND_PORT};
    devip::ExchangeSession session;
    session.io = &io;
    session.socket = &socket;
    session.peer = &peer;
    session.device_uid = uid;
    session.close_retries = 3;
    session.retry_timeout_ms = 1000;
    const std::int64_t deadline_ns = now_ns() + static_cast<std::int64_t>(seconds) * 1000000000;
    print({{"kind", "device_ready"}});
    int answered = 0;
    try {
        while (answered < orders && now_ns() < deadline_ns) {
            std::vector<std::uint8_t> order(devip::CONFIG_COMMAND_SIZE, 0);
            session.data_retries = 1;  // short rounds, so that the deadline is looked at
            session.data_timeout_ms = 500;
            if (devip::receive_message(session, order) != devip::EXCHANGE_OK) {
                continue;
            }
            order[devip::COMMAND_STATUS_OFFSET] = 0;
            session.data_retries = 3;
            session.data_timeout_ms = 1000;
            devip::send_message(session, order);
            ++answered;
        }
    } catch (const std::exception& error) {
        std::cerr << "devip-bench-lab: device on " << address << ": " << error.what() << "\n";
        return 1;
    }
    return 0;
}

// Runs `command` and appends its wall and CPU time and peak RSS to `report_path`.
// Returns its exit status.
int run_measure(const std::string& report_path, const std::string& tag,
                const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    const std::int64_t start_ns = now_ns();
    const pid_t child = fork();
    if (child < 0) {
        std::cerr << "devip-bench-lab: cannot start " << command[0] << "\n";
        return 1;
    }
    if (child == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) {
        return 1;
    }
    const std::int64_t end_ns = now_ns();
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ofstream report(report_path, std::ios::app);
    report << Json{{"kind", "session"},
                   {"tag", tag},
                   {"wall_ms", ms_between(start_ns, end_ns)},
                   {"cpu_ms", ms(usage.ru_utime) + ms(usage.ru_stime)},
                   {"maxrss_kib", usage.ru_maxrss},
                   {"status", exit_status}}
                  .dump()
           << std::endl;
    return report ? exit_status : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"devip-bench-lab: timing probes for bench/run.sh, run inside the lab's namespaces"};
    app.require_subcommand(1);
    std::string address;
    std::string tag;
    std::string mode = "one_silent";
    std::string kind = "command";
    std::string report;
    std::int64_t at_ns = 0;
    int rounds = 100;
    int seconds = 60;
    std::string uid_text = "a1b2c3d400000001";
    std::vector<std::string> command;

    app.add_subcommand("now", "print the monotonic clock in ns");
    auto* announce = app.add_subcommand("announce", "send one announcement at a given time");
    announce->add_option("--address", address, "address whose interface sends")->required();
    announce->add_option("--at", at_ns, "monotonic time in ns")->required();
    announce->add_option("--tag", tag);
    auto* scan = app.add_subcommand("scan", "time one scan over every local address");
    scan->add_option("--at", at_ns, "monotonic time in ns")->required();
    scan->add_option("--tag", tag);
    scan->add_option("--mode", mode, "label of the lab's arrangement");
    auto* listen = app.add_subcommand("listen", "time plain receiver threads, one per local address");
    listen->add_option("--at", at_ns, "monotonic time in ns")->required();
    listen->add_option("--tag", tag);
    listen->add_option("--mode", mode, "label of the lab's arrangement");
    auto* order = app.add_subcommand("command", "ping-pong, then time one set_device_ip");
    order->add_option("--local", address, "local address of the ping-pong")->required();
    order->add_option("--rounds", rounds, "ping-pong rounds, 0 for none")->check(CLI::Range(0, 10000));
    order->add_option("--uid", uid_text, "device UID in hex");
    order->add_option("--tag", tag);
    order->add_option("--kind", kind, "label of the line");
    auto* echo = app.add_subcommand("echo", "answer the ping-pong");
    echo->add_option("--address", address, "address whose interface answers")->required();
    echo->add_option("--rounds", rounds, "rounds to answer")->check(CLI::Range(1, 1000000));
    echo->add_option("--seconds", seconds, "the longest run")->check(CLI::Range(1, 3600));
    auto* device = app.add_subcommand("device", "answer orders with the engine, no simulator");
    device->add_option("--address", address, "address whose interface answers")->required();
    device->add_option("--orders", rounds, "orders to answer")->check(CLI::Range(1, 100000));
    device->add_option("--seconds", seconds, "the longest run")->check(CLI::Range(1, 3600));
    device->add_option("--uid", uid_text, "device UID in hex");
    auto* measure = app.add_subcommand("measure", "run a program; wall, CPU and peak RSS to a file");
    measure->add_option("--report", report, "file that gets the JSON line")->required();
    measure->add_option("--tag", tag);
    measure->add_option("command", command, "program and its arguments")->required();
    CLI11_PARSE(app, argc, argv);

    if (app.got_subcommand("now")) {
        std::cout << now_ns() << std::endl;
        return 0;
    }
    if (app.got_subcommand(announce)) {
        return run_announce(address, at_ns, tag);
    }
    if (app.got_subcommand(scan)) {
        return run_scan(at_ns, tag, mode);
    }
    if (app.got_subcommand(listen)) {
        return run_listen(at_ns, tag, mode);
    }
    std::uint64_t uid = 0;
    try {
        uid = std::stoull(uid_text, nullptr, 16);
    } catch (const std::exception&) {
        std::cerr << "devip-bench-lab: not a UID: " << uid_text << "\n";
        return 2;
    }
    if (app.got_subcommand(order)) {
        return run_command(address, rounds, uid, tag, kind);
    }
    if (app.got_subcommand(device)) {
        return run_device(address, uid, rounds, seconds);
    }
    if (app.got_subcommand(echo)) {
        return run_echo(address, rounds, seconds);
    }
    return run_measure(report, tag, command);
}
