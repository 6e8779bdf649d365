#include "sim/network.hpp"

#include "common/byte_order.hpp"
#include "discovery/announcement.hpp"
#include "exchange/frame.hpp"
#include "platform/platform.hpp"

namespace devip::sim {

namespace {

asio::ip::udp::endpoint broadcast_to(std::uint16_t port) { return {asio::ip::address_v4::broadcast(), port}; }

std::string endpoint_text(const asio::ip::udp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// What the log says about a datagram on the command port: its type, length field and
// UID as far as the datagram has them.
Json frame_fields(const std::uint8_t* datagram, std::size_t bytes) {
    Json fields = {{"bytes", bytes}};
    if (bytes >= 1) {
        fields["type"] = frame_type_name(datagram[FRAME_TYPE_OFFSET]);
    }
    std::uint32_t length = 0;
    if (read_u32_le(datagram, bytes, FRAME_LENGTH_OFFSET, length)) {
        fields["length"] = length;
    }
    std::uint64_t uid = 0;
    if (read_u64_le(datagram, bytes, FRAME_UID_OFFSET, uid)) {
        fields["uid"] = uid_text(uid);
    }
    return fields;
}

// Logs each fault of `choice` and returns the datagrams to pass on: none, one or two.
std::vector<std::vector<std::uint8_t>> apply_faults(SimNetwork& network, const FaultChoice& choice,
                                                    std::vector<std::uint8_t> datagram, Json fields,
                                                    const std::string& direction) {
    fields["direction"] = direction;
    const auto log_fault = [&](const char* fault, Json extra) {
        Json event = fields;
        event["fault"] = fault;
        event.update(extra);
        emit_event(network.log, "fault", event);
    };
    if (choice.drop) {
        log_fault("drop", Json::object());
        return {};
    }
    if (choice.corrupt_bit != NO_BIT) {
        flip_bit(datagram, choice.corrupt_bit);
        log_fault("corrupt", {{"bit", choice.corrupt_bit}});
    }
    if (choice.duplicate) {
        log_fault("duplicate", Json::object());
        return {datagram, datagram};
    }
    return {datagram};
}

void send_on_wire(SimNetwork& network, const std::vector<std::uint8_t>& datagram, std::uint16_t port) {
    std::error_code ec;
    network.wire.send_to(asio::buffer(datagram), broadcast_to(port), 0, ec);
    if (ec) {
        emit_event(network.log, "error",
                   {{"message", "send to port " + std::to_string(port) + ": " + ec.message()}});
    }
}

// A datagram from the LAN: log it, then hand it to every device, faults permitting.
void on_wire_datagram(SimNetwork& network, std::size_t bytes) {
    const std::uint8_t* data = network.wire_buffer.data();
    if (network.wire_sender.address() == asio::ip::address_v4(network.options.address)) {
        return;  // our own broadcast, looped back by the host
    }
    Json fields = frame_fields(data, bytes);
    fields["from"] = endpoint_text(network.wire_sender);
    emit_event(network.log, "frame_received", fields);
    if (network.device_endpoints.empty()) {
        return;  // silent: the devices hear but never answer
    }
    const FaultChoice choice = choose_faults(network.faults, FrameDirection::received, bytes);
    const auto copies = apply_faults(network, choice, std::vector<std::uint8_t>(data, data + bytes),
                                     frame_fields(data, bytes), "received");
    for (const auto& copy : copies) {
        for (const auto& device : network.device_endpoints) {
            std::error_code ec;
            network.inner.send_to(asio::buffer(copy), device, 0, ec);
        }
    }
}

// A frame that a device's engine sends: the stop point and the faults decide
// whether, and how often, it goes out.
void on_device_frame(SimNetwork& network, std::size_t bytes) {
    const std::uint8_t* data = network.inner_buffer.data();
    const Json fields = frame_fields(data, bytes);
    if (bytes >= 1 && withheld_by_stop(network.options.stop_after, data[FRAME_TYPE_OFFSET])) {
        emit_event(network.log, "frame_withheld", fields);
        return;
    }
    const FaultChoice choice = choose_faults(network.faults, FrameDirection::sent, bytes);
    const auto copies =
        apply_faults(network, choice, std::vector<std::uint8_t>(data, data + bytes), fields, "sent");
    for (const auto& copy : copies) {
        send_on_wire(network, copy, COMMAND_PORT);
        emit_event(network.log, "frame_sent", fields);
    }
}

void receive_from_wire(SimNetwork& network) {
    network.wire.async_receive_from(
        asio::buffer(network.wire_buffer), network.wire_sender,
        [&network](const std::error_code& error, std::size_t bytes) {
            if (network.stopped) {
                return;
            }
            if (error) {
                network.fail("receive on port " + std::to_string(COMMAND_PORT) + ": " + error.message());
                return;
            }
            on_wire_datagram(network, bytes);
            receive_from_wire(network);
        });
}

void receive_from_devices(SimNetwork& network) {
    network.inner.async_receive_from(asio::buffer(network.inner_buffer), network.inner_sender,
                                     [&network](const std::error_code& error, std::size_t bytes) {
                                         if (network.stopped) {
                                             return;
                                         }
                                         if (error) {
                                             network.fail("receive from the devices: " + error.message());
                                             return;
                                         }
                                         for (const auto& device : network.device_endpoints) {
                                             if (device == network.inner_sender) {
                                                 on_device_frame(network, bytes);
                                                 break;
                                             }
                                         }
                                         receive_from_devices(network);
                                     });
}

void announce(SimNetwork& network) {
    const std::vector<std::uint8_t> datagram =
        shaped_announcement(network.options, announced_records(network.bank));
    send_on_wire(network, datagram, ANNOUNCE_PORT);
    if (!network.options.quiet_announcements) {
        emit_event(network.log, "announcement_sent",
                   {{"records", datagram[ANNOUNCE_COUNT_OFFSET]},
                    {"bytes", datagram.size()},
                    {"crc", network.options.bad_crc ? "bad" : "good"}});
    }
    if (network.options.announce_ms == 0) {  // announcing on request only
        return;
    }
    network.announce_timer.expires_after(std::chrono::milliseconds(network.options.announce_ms));
    network.announce_timer.async_wait([&network](const std::error_code& error) {
        if (!error && !network.stopped) {
            announce(network);
        }
    });
}

void send_garbage(SimNetwork& network) {
    auto& random = network.garbage_random;
    std::vector<std::uint8_t> datagram(
        std::uniform_int_distribution<std::size_t>(1, GARBAGE_MAX_BYTES)(random));
    for (auto& byte : datagram) {
        byte = static_cast<std::uint8_t>(std::uniform_int_distribution<unsigned>(0, 255)(random));
    }
    for (const std::uint16_t port : {ANNOUNCE_PORT, COMMAND_PORT}) {
        send_on_wire(network, datagram, port);
        emit_event(network.log, "garbage_sent", {{"port", port}, {"bytes", datagram.size()}});
    }
    network.garbage_timer.expires_after(std::chrono::milliseconds(network.options.garbage_ms));
    network.garbage_timer.async_wait([&network](const std::error_code& error) {
        if (!error && !network.stopped) {
            send_garbage(network);
        }
    });
}

}  // namespace

std::vector<std::uint8_t> shaped_announcement(const SimOptions& options,
                                              const std::vector<DeviceRecord>& devices) {
    std::vector<DeviceRecord> records = devices;
    for (std::size_t i = 0; records.size() < options.announce_records; ++i) {
        records.push_back(make_device_record(
            FILLER_UID_BASE + i, u32_to_bytes(FILLER_ADDRESS_BASE + static_cast<std::uint32_t>(i)),
            GENERATED_MASK));
    }
    std::vector<std::uint8_t> datagram = build_announcement(records);
    if (options.bad_crc) {
        datagram.back() ^= 0xff;  // the CRC's most significant byte
    }
    return datagram;
}

int open_network(SimNetwork& network) {
    const asio::ip::address_v4 address(network.options.address);
    std::error_code ec = platform::open_broadcast_socket(network.wire, address, COMMAND_PORT);
    if (ec) {
        emit_event(network.log, "error",
                   {{"message", "cannot open port " + std::to_string(COMMAND_PORT) + " on the interface of " +
                                    address.to_string() + ": " + ec.message()}});
        return 1;
    }
    if (!network.wire.local_endpoint(ec).address().is_unspecified()) {
        emit_event(network.log, "warning",
                   {{"message", "port " + std::to_string(COMMAND_PORT) + " is bound to " +
                                    address.to_string() + " only: broadcasts may not arrive"}});
    }
    network.inner.open(asio::ip::udp::v4(), ec);
    if (!ec) {
        network.inner.bind({asio::ip::address_v4::loopback(), 0}, ec);
    }
    if (ec) {
        emit_event(network.log, "error",
                   {{"message", "cannot bind 127.0.0.1 (is the loopback interface up?): " + ec.message()}});
        return 1;
    }
    return 0;
}

void start_network(SimNetwork& network) {
    receive_from_wire(network);
    receive_from_devices(network);
    if (network.options.announce_ms != 0) {
        announce(network);
    }
    if (network.options.garbage_ms != 0) {
        send_garbage(network);
    }
}

void announce_now(SimNetwork& network) {
    if (network.stopped) {
        return;
    }
    network.announce_timer.cancel();
    announce(network);
}

void stop_network(SimNetwork& network) {
    network.stopped = true;
    std::error_code ignored;
    network.announce_timer.cancel();
    network.garbage_timer.cancel();
    network.wire.close(ignored);
    network.inner.close(ignored);
}

}  // namespace devip::sim
