#include "discovery/scan.hpp"

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/error_line.hpp"
#include "discovery/announcement.hpp"
#include "discovery/local_interfaces.hpp"
#include "platform/platform.hpp"

namespace devip {

namespace {

bool scan_decided(ScanState& state, std::uint32_t decided_bits) {
    const std::lock_guard<std::mutex> guard(state.lock);
    return (state.status & decided_bits) != 0 || state.count != 0;
}

void report_listener_failure(const std::string& address, std::uint16_t port, const std::string& reason) {
    report_error("cannot listen on " + address + " port " + std::to_string(port), reason);
}

}  // namespace

void listen_on_interface(std::string address, unsigned interface_index, ScanState& state,
                         const ScanTargets& targets, const ScanSettings& settings) {
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    std::error_code ec;
    const auto local = asio::ip::make_address_v4(address, ec);
    if (!ec) {
        ec = platform::open_broadcast_socket(socket, local, settings.port, interface_index);
    }
    if (ec) {
        report_listener_failure(address, settings.port, ec.message());
        return;
    }

    asio::steady_timer timer(io);
    timer.expires_after(std::chrono::milliseconds(settings.window_ms));

    // Heap-held: a datagram buffer of this size does not belong on a thread's stack.
    std::vector<std::uint8_t> buffer(ANNOUNCE_BUFFER_SIZE, 0);
    asio::ip::udp::endpoint sender;
    std::error_code receive_error;
    socket.async_receive_from(asio::buffer(buffer), sender, [&](const std::error_code& error, std::size_t) {
        receive_error = error;
        if (!error) {
            timer.cancel();
        }
    });

    if (scan_decided(state, SCAN_BAD_CRC | SCAN_FOUND)) {
        socket.close(ec);
        timer.cancel();
        io.run();  // let the abandoned receive complete before its buffer goes
        return;
    }

    timer.async_wait([&](const std::error_code& error) {
        if (!error) {
            socket.cancel(ec);
        }
    });
    io.run();

    if (receive_error) {
        socket.close(ec);
        return;
    }

    std::size_t records = 0;
    if (check_announcement(buffer.data(), buffer.size(), records) != ANNOUNCEMENT_VALID) {
        const std::lock_guard<std::mutex> guard(state.lock);
        state.status |= SCAN_BAD_CRC;
    } else {
        // The lookup may start an external program: run it before taking the lock.
        Ipv4Bytes mask{};
        const bool mask_found = lookup_subnet_mask(mask, address);
        const std::lock_guard<std::mutex> guard(state.lock);
        const std::size_t kept = copy_announced_records(buffer.data(), buffer.size(), records, targets.slots);
        state.count = static_cast<std::uint8_t>(kept);
        state.status |= SCAN_FOUND;
        targets.local_address = u32_to_bytes(dotted_to_u32(address));
        if (mask_found) {
            targets.local_mask = mask;
        }
    }
    socket.close(ec);
}

void scan_local_addresses(const std::vector<LocalAddress>& addresses, const ScanSettings& settings,
                          std::uint8_t& count, const ScanTargets& targets) {
    ScanState state;
    std::vector<std::thread> listeners;
    listeners.reserve(addresses.size());
    for (const auto& local : addresses) {
        // Plain names, not a structured binding, which clang before 16 cannot capture.
        const std::string& address = local.address;
        const unsigned interface_index = local.interface_index;
        if (scan_decided(state, SCAN_BAD_CRC)) {
            break;
        }
        try {
            listeners.emplace_back([address, interface_index, &state, &targets, settings] {
                listen_on_interface(address, interface_index, state, targets, settings);
            });
        } catch (const std::system_error& error) {
            report_listener_failure(address, settings.port, error.what());
        }
    }
    for (auto& listener : listeners) {
        listener.join();
    }
    const std::lock_guard<std::mutex> guard(state.lock);
    count = state.count;
}

void scan_addresses(const std::vector<std::string>& addresses, const ScanSettings& settings,
                    std::uint8_t& count, const ScanTargets& targets) {
    scan_local_addresses(with_interfaces(addresses), settings, count, targets);
}

void scan_devices(std::uint8_t& count, DeviceSlots& slots, Ipv4Bytes& local_address, Ipv4Bytes& local_mask) {
    scan_local_addresses(list_local_addresses(), ScanSettings{}, count,
                         ScanTargets{slots, local_address, local_mask});
}

}  // namespace devip
