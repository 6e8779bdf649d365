#include "sim/device.hpp"

#include <asio/post.hpp>
#include <chrono>
#include <exception>
#include <thread>

#include "exchange/engine.hpp"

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

// Sleeps `ms` in short naps, so that a stop is not held up by a long delay.
void pause_unless_stopping(std::uint32_t ms, const std::atomic<bool>& stopping) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(50), end - std::chrono::steady_clock::now()));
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

// One order: apply it, wait the configured delay, send the reply.
void answer_order(const DeviceRun& run, ExchangeSession& session, const std::vector<std::uint8_t>& order) {
    const std::uint64_t uid = session.device_uid;
    ConfigFields fields;
    decode_config_command(order, fields);
    int applied = 0;
    DeviceState after;
    {
        const std::lock_guard<std::mutex> guard(run.bank.lock);
        DeviceState& device = run.bank.devices[run.index];
        after = device;
        applied = apply_order(after, fields);
        if (!run.options.stale_announce) {  // stale: confirmed, but the announcement stays as it was
            device = after;
        }
    }
    Json event = order_fields(uid, fields);
    if (applied != 0) {
        emit_event(run.log, "order_rejected", event);
    } else {
        event["device"] = {{"address", address_text(after.address)},
                           {"mask", address_text(after.mask)},
                           {"root_address", address_text(after.root_address)},
                           {"root_mask", address_text(after.root_mask)},
                           {"dhcp", after.dhcp}};
        emit_event(run.log, "order_applied", event);
    }

    pause_unless_stopping(run.options.reply_delay_ms, run.stopping);
    if (run.stopping) {
        return;  // a reply now would hold the stop up by a whole send phase
    }
    const std::uint8_t status = applied != 0 ? REPLY_REJECTED : run.options.reply_status;
    session.data_retries = 3;
    session.data_timeout_ms = run.options.retry_ms;
    const int result = send_message(session, make_reply(order, status));
    emit_event(run.log, "reply_result", {{"uid", uid_text(uid)}, {"status", status}, {"result", result}});
}

// Waits until a datagram is ready on the device's socket, without taking it.
// Returns no error then, operation_aborted after wake_device, or the socket's error.
std::error_code wait_for_datagram(DevicePort& port) {
    std::error_code result;
    port.socket.async_wait(asio::ip::udp::socket::wait_read,
                           [&result](const std::error_code& error) { result = error; });
    port.io.run();
    port.io.restart();  // the engine runs the loop next, and expects it ready, as each step leaves it
    return result;
}

}  // namespace

void wake_device(DevicePort& port) {
    // The socket belongs to the device's thread: the cancel runs there, on its loop.
    asio::post(port.io, [&port] {
        std::error_code ignored;
        port.socket.cancel(ignored);
    });
}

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

std::vector<DeviceRecord> announced_records(DeviceBank& bank) {
    const std::lock_guard<std::mutex> guard(bank.lock);
    std::vector<DeviceRecord> records;
    for (const auto& device : bank.devices) {
        records.push_back(make_device_record(device.uid, device.address, device.mask));
    }
    return records;
}

int run_device(const DeviceRun& run) {
    ExchangeSession session;
    session.io = &run.port.io;
    session.socket = &run.port.socket;
    session.peer = &run.relay;
    session.device_uid = run.bank.devices[run.index].uid;  // fixed for the run: orders never change it
    session.close_retries = 3;
    session.retry_timeout_ms = run.options.retry_ms;
    try {
        while (!run.stopping) {
            // Idle without a time-out: a datagram or wake_device ends the wait.
            const std::error_code waited = wait_for_datagram(run.port);
            if (waited == asio::error::operation_aborted || run.stopping) {
                continue;
            }
            if (waited) {
                emit_event(run.log, "error",
                           {{"uid", uid_text(session.device_uid)}, {"message", waited.message()}});
                return 1;
            }
            std::vector<std::uint8_t> order(CONFIG_COMMAND_SIZE);
            session.data_retries = 1;
            session.data_timeout_ms = ORDER_POLL_MS;
            const int received = receive_message(session, order);
            if (received == EXCHANGE_NO_DATA) {
                continue;
            }
            if (received != EXCHANGE_OK) {
                emit_event(run.log, "order_lost",
                           {{"uid", uid_text(session.device_uid)}, {"result", received}});
                continue;
            }
            answer_order(run, session, order);
        }
    } catch (const std::exception& error) {
        emit_event(run.log, "error", {{"uid", uid_text(session.device_uid)}, {"message", error.what()}});
        return 1;
    }
    return 0;
}

}  // namespace devip::sim
