#include "commands/commands.hpp"

#include <asio/io_context.hpp>
#include <exception>

#include "common/byte_order.hpp"
#include "common/error_line.hpp"
#include "discovery/local_interfaces.hpp"
#include "exchange/engine.hpp"
#include "platform/platform.hpp"

namespace devip {

namespace {

// One address's attempt: bind, send the order, and on delivery receive the
// reply into `message` and set `outcome`. Returns true when the order was
// delivered, which ends the command whatever the reply; false to try the next address.
bool try_address(const std::string& address, const std::vector<platform::InterfaceAddress>& interfaces,
                 asio::io_context& io, asio::ip::udp::socket& socket, std::uint64_t device_uid,
                 std::vector<std::uint8_t>& message, const CommandSettings& settings, int& outcome) {
    std::error_code ec;
    const auto local = asio::ip::make_address_v4(address, ec);
    if (!ec) {
        const unsigned index = platform::interface_index_of(interfaces, local);
        ec = settings.share_port
                 ? platform::open_shared_broadcast_socket(socket, local, settings.local_port, index)
                 : platform::open_broadcast_socket(socket, local, settings.local_port, index);
    }
    if (ec) {
        report_error("cannot use " + address + " port " + std::to_string(settings.local_port), ec.message());
        return false;
    }

    ExchangeSession session{.io = &io,
                            .socket = &socket,
                            .peer = &settings.peer,
                            .sender = {},
                            .device_uid = device_uid,
                            .data_retries = settings.data_retries,
                            .data_timeout_ms = settings.data_timeout_ms,
                            .close_retries = settings.close_retries,
                            .retry_timeout_ms = settings.retry_timeout_ms};
    try {
        if (send_message(session, message) != EXCHANGE_OK) {
            return false;
        }
    } catch (const std::exception& error) {
        report_error("cannot send from " + address, error.what());
        return false;
    }

    outcome = OUTCOME_NO_REPLY;
    session.data_timeout_ms = settings.reply_timeout_ms;
    try {
        if (receive_message(session, message) == EXCHANGE_OK) {
            outcome = static_cast<std::int8_t>(message[COMMAND_STATUS_OFFSET]);
        }
    } catch (const std::exception& error) {
        report_error("reply on " + address, error.what());
    }
    return true;
}

int run_on_addresses(const ConfigCommand& command, const std::vector<std::string>& local_addresses,
                     const CommandSettings& settings) {
    std::uint64_t device_uid = 0;
    read_u64_le(command.bytes.data(), command.bytes.size(), COMMAND_UID_OFFSET, device_uid);
    std::vector<std::uint8_t> message(command.bytes.begin(), command.bytes.end());

    int outcome = OUTCOME_START;
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    std::error_code ec;
    // The wildcard socket is never used to send; holding it first makes a
    // port that another program owns show up before any order goes out.
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec && settings.share_port) {
        socket.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), settings.local_port), ec);
    }
    if (!ec) {
        socket.set_option(asio::socket_base::broadcast(true), ec);
    }
    if (ec) {
        report_error("cannot open port " + std::to_string(settings.local_port), ec.message());
        return outcome_to_result(OUTCOME_UNDELIVERED);
    }

    // One listing for every address tried, rather than one per socket.
    const auto interfaces =
        local_addresses.empty() ? std::vector<platform::InterfaceAddress>{} : platform::interface_addresses();
    for (const auto& address : local_addresses) {
        socket.close(ec);
        if (try_address(address, interfaces, io, socket, device_uid, message, settings, outcome)) {
            break;
        }
    }
    if (outcome == OUTCOME_START) {
        outcome = OUTCOME_UNDELIVERED;
    }
    socket.close(ec);
    return outcome_to_result(outcome);
}

int run_command(const ConfigCommand& command) {
    return run_config_command(command, list_local_ipv4(), CommandSettings{});
}

}  // namespace

int run_config_command(const ConfigCommand& command, const std::vector<std::string>& local_addresses,
                       const CommandSettings& settings) {
    // The engine's short pauses between frames are meant as written.
    platform::tighten_timer_slack();
    try {
        return run_on_addresses(command, local_addresses, settings);
    } catch (const std::exception& error) {
        report_error("command failed", error.what());
        return outcome_to_result(OUTCOME_UNDELIVERED);
    }
}

ConfigCommand ip_order(std::uint64_t device_uid, const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    ConfigCommand command = make_config_command(CMD_SET_IP, 0, device_uid);
    set_command_address(command, address, mask);
    return command;
}

ConfigCommand root_ip_order(std::uint64_t device_uid, const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    ConfigCommand command = make_config_command(CMD_SET_ROOT_IP, 0, device_uid);
    set_command_address(command, address, mask);
    return command;
}

ConfigCommand dhcp_order(std::uint64_t device_uid, bool dhcp_off) {
    return make_config_command(CMD_SET_DHCP, dhcp_off ? DHCP_OFF : DHCP_ON, device_uid);
}

int set_device_ip(std::uint64_t device_uid, const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    return run_command(ip_order(device_uid, address, mask));
}

int set_device_root_ip(std::uint64_t device_uid, const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    return run_command(root_ip_order(device_uid, address, mask));
}

int set_device_dhcp(std::uint64_t device_uid, bool dhcp_off) {
    return run_command(dhcp_order(device_uid, dhcp_off));
}

}  // namespace devip
