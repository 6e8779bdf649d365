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

// What one command carries from address to address.
struct Attempt {
    asio::io_context& io;
    asio::ip::udp::socket& socket;
    std::uint64_t device_uid = 0;
    std::vector<std::uint8_t>& message;
    const CommandSettings& settings;
    const CommandDiagnostic& diagnostic;
    CommandReport& report;
    int outcome = OUTCOME_START;
    bool reached_wire = false;  // some address got as far as sending
};

void tell(const CommandDiagnostic& diagnostic, const std::string& what, const std::string& reason) {
    if (diagnostic) {
        diagnostic(what, reason);
    }
}

// One address's attempt: bind, send the order, and on delivery receive the
// reply into the message and set the outcome. Returns true when the order was
// delivered, which ends the command whatever the reply; false to try the next address.
bool try_address(Attempt& attempt, const LocalAddress& from) {
    const CommandSettings& settings = attempt.settings;
    const std::string& address = from.address;
    const unsigned index = from.interface_index;
    std::error_code ec;
    const auto local = asio::ip::make_address_v4(address, ec);
    if (!ec) {
        ec = settings.share_port
                 ? platform::open_shared_broadcast_socket(attempt.socket, local, settings.local_port, index)
                 : platform::open_broadcast_socket(attempt.socket, local, settings.local_port, index);
    }
    if (ec) {
        attempt.report.os_error = ec;
        tell(attempt.diagnostic, "cannot use " + address + " port " + std::to_string(settings.local_port),
             ec.message());
        return false;
    }
    attempt.reached_wire = true;

    ExchangeSession session{.io = &attempt.io,
                            .socket = &attempt.socket,
                            .peer = &settings.peer,
                            .sender = {},
                            .local_address = local,
                            .received = 0,
                            .device_uid = attempt.device_uid,
                            .data_retries = settings.data_retries,
                            .data_timeout_ms = settings.data_timeout_ms,
                            .close_retries = settings.close_retries,
                            .retry_timeout_ms = settings.retry_timeout_ms,
                            .tap = settings.tap,
                            .own_copies = {}};
    try {
        if (send_message(session, attempt.message) != EXCHANGE_OK) {
            return false;
        }
    } catch (const std::exception& error) {
        tell(attempt.diagnostic, "cannot send from " + address, error.what());
        return false;
    }

    attempt.report.delivered = true;
    attempt.report.local_address = address;
    attempt.report.interface_index = index;
    attempt.outcome = OUTCOME_NO_REPLY;
    session.data_timeout_ms = settings.reply_timeout_ms;
    try {
        // A reply too short to hold a status would leave the order's own status
        // byte in place: it counts as no reply.
        if (receive_message(session, attempt.message) == EXCHANGE_OK &&
            session.received > COMMAND_STATUS_OFFSET) {
            attempt.report.replied = true;
            attempt.report.status = static_cast<std::int8_t>(attempt.message[COMMAND_STATUS_OFFSET]);
            attempt.outcome = attempt.report.status;
        }
    } catch (const std::exception& error) {
        tell(attempt.diagnostic, "reply on " + address, error.what());
    }
    return true;
}

// Ends the report as a failure on this side.
void fail_locally(CommandReport& report, LocalFailure failure) {
    report.local_failure = failure;
    report.result = outcome_to_result(OUTCOME_UNDELIVERED);
}

void run_on_addresses(const ConfigCommand& command, const std::vector<LocalAddress>& local_addresses,
                      const CommandSettings& settings, const CommandDiagnostic& diagnostic,
                      CommandReport& report) {
    std::uint64_t device_uid = 0;
    read_u64_le(command.bytes.data(), command.bytes.size(), COMMAND_UID_OFFSET, device_uid);
    std::vector<std::uint8_t> message(command.bytes.begin(), command.bytes.end());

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
        tell(diagnostic, "cannot open port " + std::to_string(settings.local_port), ec.message());
        report.os_error = ec;
        fail_locally(report,
                     ec == asio::error::address_in_use ? LocalFailure::port_held : LocalFailure::socket);
        return;
    }
    if (local_addresses.empty()) {
        fail_locally(report, LocalFailure::no_interface);
        return;
    }

    Attempt attempt{io, socket, device_uid, message, settings, diagnostic, report};
    for (const auto& address : local_addresses) {
        socket.close(ec);
        if (try_address(attempt, address)) {
            break;
        }
    }
    socket.close(ec);
    if (!attempt.reached_wire) {
        fail_locally(report, LocalFailure::socket);
        return;
    }
    // Nothing delivered, or a device status of 1, both end as undelivered.
    report.result =
        outcome_to_result(attempt.outcome == OUTCOME_START ? OUTCOME_UNDELIVERED : attempt.outcome);
}

int run_command(const ConfigCommand& command) {
    return carry_config_command(command, list_local_addresses(), CommandSettings{}, report_error).result;
}

}  // namespace

CommandReport carry_config_command(const ConfigCommand& command,
                                   const std::vector<LocalAddress>& local_addresses,
                                   const CommandSettings& settings, const CommandDiagnostic& diagnostic) {
    // The engine's short pauses between frames are meant as written.
    platform::tighten_timer_slack();
    CommandReport report;
    try {
        run_on_addresses(command, local_addresses, settings, diagnostic, report);
    } catch (const std::exception& error) {
        tell(diagnostic, "command failed", error.what());
        report.local_address.clear();
        report.delivered = false;
        report.replied = false;
        fail_locally(report, LocalFailure::socket);
    }
    return report;
}

int run_config_command(const ConfigCommand& command, const std::vector<std::string>& local_addresses,
                       const CommandSettings& settings) {
    return carry_config_command(command, with_interfaces(local_addresses), settings, report_error).result;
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
