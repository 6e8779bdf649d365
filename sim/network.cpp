/*
 * Plays the simulated devices over one UDP socket with asio callbacks. A received datagram passes
 * the own-copy check, the log and the receive faults before the devices with its UID hear it;
 * their answers pass the stop point and the send faults on the way out. Receives, announcements,
 * garbage and device timers each start their next operation from a completion handler, and all
 * share the SimNetwork without a lock. open_network must succeed before start_network, and the
 * SimNetwork must outlive the handlers, which refer to it and test its stopped flag.
 */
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
    // Every event starts from a copy of the common fields, so the bit number of a corrupt event
    // does not leak into a duplicate event for the same datagram.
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
    // The flip comes before the copying, so a frame that is both corrupted and duplicated goes out
    // twice with the same wrong bit.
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
    // The socket listens on COMMAND_PORT, so a datagram to another port does not come back to it
    // and needs no entry. The bytes noted are those really sent, after any corruption, because the
    // looped-back copy carries the same ones.
    if (!ec && port == COMMAND_PORT) {
        expect_own_copy(network.own_copies, datagram.data(), datagram.size());
    }
    if (ec) {
        emit_event(network.log, "error",
                   {{"message", "send to port " + std::to_string(port) + ": " + ec.message()}});
    }
}

// A frame that a device's machine sends: the stop point and the faults decide
// whether, and how often, it goes out.
void send_device_frame(SimNetwork& network, const std::vector<std::uint8_t>& frame) {
    // Taken before the faults, so frame_sent describes the frame the machine produced, even if a
    // flipped bit changed its type, length or UID on the wire.
    const Json fields = frame_fields(frame.data(), frame.size());
    // A withheld frame returns before choose_faults and takes no draws from the generator.
    if (!frame.empty() && withheld_by_stop(network.options.stop_after, frame[FRAME_TYPE_OFFSET])) {
        emit_event(network.log, "frame_withheld", fields);
        return;
    }
    const FaultChoice choice = choose_faults(network.faults, FrameDirection::sent, frame.size());
    for (const auto& copy : apply_faults(network, choice, frame, fields, "sent")) {
        send_on_wire(network, copy, COMMAND_PORT);
        emit_event(network.log, "frame_sent", fields);
    }
}

DeviceWorld world_of(SimNetwork& network) { return {network.bank, network.options, network.log}; }

// Sends what the device put in `out`, then sets its timer to its next deadline.
void after_device_moved(SimNetwork& network, PlayedDevice& device, const Outbox& out) {
    for (const auto& frame : out) {
        send_device_frame(network, frame);
    }
    const ExchangeClock::time_point deadline = device_deadline(device.play);
    // The wait already running is for this very deadline, so it is left alone.
    if (deadline == device.armed) {
        return;
    }
    device.armed = deadline;
    // Cancelling cannot stop a completion that is already queued. Raising the generation makes
    // such a handler find a number other than the one it captured, and return.
    ++device.generation;
    if (deadline == ExchangeClock::time_point::max()) {
        device.timer.cancel();
        return;
    }
    device.timer.expires_at(deadline);  // cancels the wait before, whose completion then counts no more
    // The handler keeps a reference to the device. That holds because `played` is a deque, whose
    // elements stay in place when others are appended.
    device.timer.async_wait(
        [&network, &device, generation = device.generation](const std::error_code& error) {
            if (network.stopped || error || generation != device.generation) {
                return;
            }
            // This wait is spent. Without the reset, a tick that leaves the deadline unchanged
            // would look as if it were still armed, and the device would not wake again.
            device.armed = ExchangeClock::time_point::max();
            Outbox out;
            device_tick(device.play, world_of(network), ExchangeClock::now(), out);
            after_device_moved(network, device, out);
        });
}

// A datagram from the LAN: log it, then, faults permitting, hand it to the device whose UID it names.
void on_wire_datagram(SimNetwork& network, std::size_t bytes) {
    const std::uint8_t* data = network.wire_buffer.data();
    // Our own broadcast, looped back by the host; a PC on the same address
    // (the conflict devipctl is there to mend) sends from there too.
    if (network.wire_sender.address() == asio::ip::address_v4(network.options.address) &&
        network.wire_sender.port() == COMMAND_PORT && take_own_copy(network.own_copies, data, bytes)) {
        return;
    }
    // Built from the datagram as it arrived; the faults are drawn later and act on a copy.
    Json fields = frame_fields(data, bytes);
    fields["from"] = endpoint_text(network.wire_sender);
    emit_event(network.log, "frame_received", fields);
    if (network.played.empty()) {
        return;  // silent: the devices hear but never answer
    }
    const FaultChoice choice = choose_faults(network.faults, FrameDirection::received, bytes);
    const auto copies = apply_faults(network, choice, std::vector<std::uint8_t>(data, data + bytes),
                                     frame_fields(data, bytes), "received");
    for (const auto& copy : copies) {
        // The UID is read from each copy after the faults, so a flipped bit there can send the
        // frame to another device or to none.
        std::uint64_t uid = 0;
        if (!read_u64_le(copy.data(), copy.size(), FRAME_UID_OFFSET, uid)) {
            continue;  // too short to name a device, so too short for any device to take
        }
        // Devices configured with the same UID are all handed the frame, one after the other, and
        // each is rearmed before the next one hears it.
        const auto [first, last] = network.by_uid.equal_range(uid);
        for (auto it = first; it != last; ++it) {
            PlayedDevice& device = network.played[it->second];
            Outbox out;
            device_heard(device.play, world_of(network), copy.data(), copy.size(), ExchangeClock::now(), out);
            after_device_moved(network, device, out);
        }
    }
}

void receive_from_wire(SimNetwork& network) {
    // Only one receive is pending at a time, since each one fills the same wire_buffer and
    // wire_sender. The next starts once the datagram has been handled.
    network.wire.async_receive_from(
        asio::buffer(network.wire_buffer), network.wire_sender,
        [&network](const std::error_code& error, std::size_t bytes) {
            // Tested before the error, because closing the socket in stop_network completes this
            // receive with an error that must not be reported as a failure.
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

void announce(SimNetwork& network) {
    const std::vector<std::uint8_t> datagram =
        shaped_announcement(network.options, announced_records(network.bank));
    send_on_wire(network, datagram, ANNOUNCE_PORT);
    if (!network.options.quiet_announcements) {
        // The record count is read back from the datagram, so filler records are included in it.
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
    // Garbage has its own generator, so its lengths and bytes take no draws from the fault
    // sequence.
    auto& random = network.garbage_random;
    std::vector<std::uint8_t> datagram(
        std::uniform_int_distribution<std::size_t>(1, GARBAGE_MAX_BYTES)(random));
    for (auto& byte : datagram) {
        // The standard does not allow uniform_int_distribution on 8-bit types, so the draw is made
        // as unsigned and then narrowed.
        byte = static_cast<std::uint8_t>(std::uniform_int_distribution<unsigned>(0, 255)(random));
    }
    for (const std::uint16_t port : {ANNOUNCE_PORT, COMMAND_PORT}) {
        // Garbage goes straight to the wire: neither the stop point nor the faults apply to it.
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
    // Inverting a whole byte guarantees a mismatch whatever the CRC was. It is done last, once the
    // datagram is complete.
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
    // Every device of the LAN reads from this one socket: room for a fleet's burst of orders.
    std::error_code ignored;
    // A refused buffer size does not end the run; the socket then keeps the size it had.
    network.wire.set_option(asio::socket_base::receive_buffer_size(1 << 20), ignored);
    if (!network.wire.local_endpoint(ec).address().is_unspecified()) {
        emit_event(network.log, "warning",
                   {{"message", "port " + std::to_string(COMMAND_PORT) + " is bound to " +
                                    address.to_string() + " only: broadcasts may not arrive"}});
    }
    if (!network.options.silent) {
        // The same i indexes the bank, `played` and the value in by_uid. Leaving out a device here
        // would break that match.
        for (std::size_t i = 0; i < network.bank.devices.size(); ++i) {
            DevicePlay play;
            play.index = i;
            network.played.push_back(PlayedDevice{.play = play, .timer = asio::steady_timer(network.io)});
            network.by_uid.emplace(network.bank.devices[i].uid, i);
        }
    }
    return 0;
}

void start_network(SimNetwork& network) {
    receive_from_wire(network);
    if (network.options.announce_ms != 0) {
        announce(network);
    }
    if (network.options.garbage_ms != 0) {
        send_garbage(network);
    }
}

void announce_now(SimNetwork& network) {
    // Once stopped, the socket is closed, and announcing would only log an error and start the
    // timer again.
    if (network.stopped) {
        return;
    }
    // A wait cancelled here completes with an error, and its handler then skips its own
    // announcement.
    network.announce_timer.cancel();
    announce(network);
}

void stop_network(SimNetwork& network) {
    // Handlers that were already queued with success still run after the cancels below; this flag
    // is what makes them return.
    network.stopped = true;
    std::error_code ignored;
    network.announce_timer.cancel();
    network.garbage_timer.cancel();
    for (auto& device : network.played) {
        device.timer.cancel();
    }
    network.wire.close(ignored);
}

}  // namespace devip::sim
