#include "sim/device.hpp"

#include <utility>

namespace devip::sim {

namespace {

std::string command_name(std::uint8_t code) {
    switch (code) {
        case CMD_SET_IP:
            return "CMD_SET_IP";
        case CMD_SET_DHCP:
            return "CMD_SET_DHCP";
        case CMD_SET_ROOT_IP:
            return "CMD_SET_ROOT_IP";
        default:
            return "unknown";
    }
}

Json order_fields(std::uint64_t uid, const ConfigFields& order) {
    return {{"uid", uid_text(uid)},
            {"command", command_name(order.code)},
            {"code", order.code},
            {"status", static_cast<int>(static_cast<std::uint8_t>(order.status))},
            {"order_uid", uid_text(order.device_uid)},
            {"address", address_text(order.address)},
            {"mask", address_text(order.mask)}};
}

// The waits of the phase that takes an order: one poll for the order frame,
// then the close steps at the device's retry wait.
ExchangeTiming receive_timing(const SimOptions& options) {
    return ExchangeTiming{.data_retries = 1,
                          .data_timeout_ms = ORDER_POLL_MS,
                          .close_retries = 3,
                          .retry_timeout_ms = options.retry_ms};
}

ExchangeTiming send_timing(const SimOptions& options) {
    return ExchangeTiming{.data_retries = 3,
                          .data_timeout_ms = options.retry_ms,
                          .close_retries = 3,
                          .retry_timeout_ms = options.retry_ms};
}

std::uint64_t uid_of(const DevicePlay& play, const DeviceWorld& world) {
    return world.bank.devices[play.index].uid;  // fixed for the run: orders never change it
}

// The order taken: apply it, and set the reply to go after the pause and the configured delay.
void answer_order(DevicePlay& play, const DeviceWorld& world, ExchangeClock::time_point now) {
    const std::uint64_t uid = uid_of(play, world);
    // A short order leaves the rest of the record zero, as the engine's zeroed destination does.
    std::vector<std::uint8_t> order = play.machine.payload;
    order.resize(CONFIG_COMMAND_SIZE);
    ConfigFields fields;
    decode_config_command(order, fields);
    DeviceState& device = world.bank.devices[play.index];
    DeviceState after = device;
    const int applied = apply_order(after, fields);
    if (!world.options.stale_announce) {  // stale: confirmed, but the announcement stays as it was
        device = after;
    }
    Json event = order_fields(uid, fields);
    if (applied != 0) {
        emit_event(world.log, "order_rejected", event);
    } else {
        event["device"] = {{"address", address_text(after.address)},
                           {"mask", address_text(after.mask)},
                           {"root_address", address_text(after.root_address)},
                           {"root_mask", address_text(after.root_mask)},
                           {"dhcp", after.dhcp}};
        emit_event(world.log, "order_applied", event);
    }
    play.reply_status = applied != 0 ? REPLY_REJECTED : world.options.reply_status;
    play.reply = make_reply(order, play.reply_status);
    play.reply_at = now + std::chrono::milliseconds(RECEIVE_PAUSE_MS + world.options.reply_delay_ms);
    play.phase = DevicePhase::replying;
}

// After the machine moved: what its end, if it ended, means for the device.
void after_step(DevicePlay& play, const DeviceWorld& world, ExchangeClock::time_point now) {
    if (!play.machine.finished) {
        return;
    }
    const std::uint64_t uid = uid_of(play, world);
    if (play.phase == DevicePhase::receiving) {
        if (play.machine.result == EXCHANGE_OK) {
            answer_order(play, world, now);
            return;
        }
        if (play.machine.result != EXCHANGE_NO_DATA) {
            emit_event(world.log, "order_lost", {{"uid", uid_text(uid)}, {"result", play.machine.result}});
        }
    } else if (play.phase == DevicePhase::sending) {
        emit_event(world.log, "reply_result",
                   {{"uid", uid_text(uid)}, {"status", play.reply_status}, {"result", play.machine.result}});
    }
    play.phase = DevicePhase::idle;
}

}  // namespace

int apply_order(DeviceState& device, const ConfigFields& order) {
    switch (order.code) {
        case CMD_SET_IP:
            device.address = order.address;
            device.mask = order.mask;
            return 0;
        case CMD_SET_ROOT_IP:
            device.root_address = order.address;
            device.root_mask = order.mask;
            return 0;
        case CMD_SET_DHCP:
            if (static_cast<std::uint8_t>(order.status) != DHCP_ON &&
                static_cast<std::uint8_t>(order.status) != DHCP_OFF) {
                return REPLY_REJECTED;
            }
            device.dhcp = static_cast<std::uint8_t>(order.status) == DHCP_ON;
            return 0;
        default:
            return REPLY_REJECTED;
    }
}

std::vector<std::uint8_t> make_reply(const std::vector<std::uint8_t>& order, std::uint8_t status) {
    std::vector<std::uint8_t> reply = order;
    reply.resize(CONFIG_COMMAND_SIZE);
    reply[COMMAND_STATUS_OFFSET] = status;
    return reply;
}

std::vector<DeviceRecord> announced_records(const DeviceBank& bank) {
    std::vector<DeviceRecord> records;
    for (const auto& device : bank.devices) {
        records.push_back(make_device_record(device.uid, device.address, device.mask));
    }
    return records;
}

void device_heard(DevicePlay& play, const DeviceWorld& world, const std::uint8_t* data, std::size_t size,
                  ExchangeClock::time_point now, Outbox& out) {
    switch (play.phase) {
        case DevicePhase::idle: {
            ExchangeMachine machine;
            start_receiving(machine, uid_of(play, world), receive_timing(world.options), CONFIG_COMMAND_SIZE,
                            now, out);
            if (!exchange_heard(machine, data, size, now, out)) {
                return;  // not an order for this device: it stays idle, as a phase that ran out would leave
                         // it
            }
            play.machine = std::move(machine);
            play.phase = DevicePhase::receiving;
            break;
        }
        case DevicePhase::receiving:
        case DevicePhase::sending:
            exchange_heard(play.machine, data, size, now, out);
            break;
        case DevicePhase::replying:
            return;  // no phase runs: the send phase that follows would not take it either
    }
    after_step(play, world, now);
}

void device_tick(DevicePlay& play, const DeviceWorld& world, ExchangeClock::time_point now, Outbox& out) {
    switch (play.phase) {
        case DevicePhase::idle:
            return;
        case DevicePhase::receiving:
        case DevicePhase::sending:
            exchange_tick(play.machine, now, out);
            break;
        case DevicePhase::replying:
            if (now < play.reply_at) {
                return;
            }
            start_sending(play.machine, uid_of(play, world), send_timing(world.options), play.reply, now,
                          out);
            play.phase = DevicePhase::sending;
            break;
    }
    after_step(play, world, now);
}

ExchangeClock::time_point device_deadline(const DevicePlay& play) {
    switch (play.phase) {
        case DevicePhase::receiving:
        case DevicePhase::sending:
            return play.machine.finished ? ExchangeClock::time_point::max() : play.machine.deadline;
        case DevicePhase::replying:
            return play.reply_at;
        default:
            return ExchangeClock::time_point::max();
    }
}

}  // namespace devip::sim
