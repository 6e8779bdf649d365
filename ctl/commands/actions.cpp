#include "ctl/commands/actions.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <ostream>

#include "commands/commands.hpp"
#include "ctl/core/listener.hpp"
#include "ctl/core/order_log.hpp"

namespace devip::ctl {

namespace {

bool matches(const Target& target, const HeardDevice& device) {
    return target.by_uid ? device.uid == target.uid : device.address == target.address;
}

std::string target_text(const Target& target) {
    return target.by_uid ? uid_text(target.uid) : format_ipv4(target.address);
}

// Scans until the target is heard. Fills the outcome's UID, its settings
// before and the interface, and returns EXIT_OK; or an exit status after saying why.
int find_target(const ChangeRequest& request, const std::vector<LocalInterface>& interfaces,
                ChangeOutcome& outcome, std::string& send_from, std::ostream& err) {
    if (request.progress) {
        message(err, "looking for " + target_text(request.target) + " on " + interface_names(interfaces) +
                         " (up to " + std::to_string(request.window_ms) + " ms)");
    }
    Hearing hearing;
    std::string error;
    const auto heard = [&request](const Hearing& so_far) {
        return std::any_of(so_far.devices.begin(), so_far.devices.end(),
                           [&request](const HeardDevice& device) { return matches(request.target, device); });
    };
    if (listen_for_announcements(interfaces, ListenSettings{ANNOUNCE_PORT, request.window_ms}, heard, hearing,
                                 error) != LISTEN_OK) {
        message(err, error);
        return EXIT_ENVIRONMENT;
    }
    std::vector<HeardDevice> found;
    std::copy_if(hearing.devices.begin(), hearing.devices.end(), std::back_inserter(found),
                 [&request](const HeardDevice& device) { return matches(request.target, device); });
    if (found.empty()) {
        message(err, "device " + target_text(request.target) + " not heard on " +
                         interface_names(interfaces) + " within " + std::to_string(request.window_ms) +
                         " ms; nothing sent");
        return EXIT_NOT_FOUND;
    }
    if (found.size() > 1) {
        std::string uids;
        for (const auto& device : found) {
            uids += " " + uid_text(device.uid);
        }
        message(err, "several devices announce " + target_text(request.target) + ":" + uids +
                         "; name one by its UID; nothing sent");
        return EXIT_USAGE;
    }
    outcome.uid = found[0].uid;
    outcome.before_known = true;
    outcome.before_address = found[0].address;
    outcome.before_mask = found[0].mask;
    outcome.interface = interfaces[found[0].interface].name;
    send_from = interfaces[found[0].interface].address;
    return EXIT_OK;
}

// Sends one order through the core's command to the device, from the given
// local addresses. Returns the command's result code.
int send_order(const ConfigCommand& command, const std::vector<std::string>& send_from) {
    return run_config_command(command, send_from, CommandSettings{});
}

void log_order(OrderLog& log, const ChangeOutcome& order, bool& log_failed, std::ostream& err) {
    std::string error;
    if (append_order(log, order, error) != 0) {
        message(err, error);
        log_failed = true;
    }
}

// Listens until the device announces its new address and mask. Returns an exit
// status: EXIT_OK with the verdict in the outcome, or EXIT_ENVIRONMENT.
int verify_change(const ChangeRequest& request, const std::vector<LocalInterface>& interfaces,
                  ChangeOutcome& outcome, std::ostream& err) {
    if (request.progress) {
        message(err, "waiting for " + uid_text(outcome.uid) + " to announce " +
                         address_mask_text(outcome.after_address, outcome.after_mask) + " (up to " +
                         std::to_string(request.verify_ms) + " ms)");
    }
    const auto shows_change = [&outcome](const Hearing& so_far) {
        const HeardDevice* device = find_device(so_far, outcome.uid);
        return device != nullptr && device->address == outcome.after_address &&
               device->mask == outcome.after_mask;
    };
    Hearing hearing;
    std::string error;
    outcome.verify_window_ms = request.verify_ms;
    if (listen_for_announcements(interfaces, ListenSettings{ANNOUNCE_PORT, request.verify_ms}, shows_change,
                                 hearing, error) != LISTEN_OK) {
        message(err, "the order was confirmed, but " + error);
        return EXIT_ENVIRONMENT;
    }
    outcome.verified = shows_change(hearing) ? Verified::yes : Verified::no;
    outcome.verify_ms = hearing.elapsed_ms;
    return EXIT_OK;
}

// Sends the request's orders, verifies the new address and logs each order. Returns the exit status.
int carry_out(const ChangeRequest& request, const std::vector<LocalInterface>& interfaces,
              ChangeOutcome& outcome, const std::vector<std::string>& send_from, OrderLog& log,
              std::ostream& err) {
    bool log_failed = false;
    bool address_sent = true;  // the order that carries the address went out
    const std::uint64_t uid = outcome.uid;
    switch (request.action) {
        case Action::set_ip:
            outcome.result = send_order(ip_order(uid, request.address, request.mask), send_from);
            break;
        case Action::set_root_ip:
            outcome.result = send_order(root_ip_order(uid, request.address, request.mask), send_from);
            break;
        case Action::dhcp_on:
            outcome.result = send_order(dhcp_order(uid, false), send_from);
            break;
        case Action::dhcp_off: {
            // As in devip's dialogue: DHCP off first, then the static address.
            ChangeOutcome dhcp = outcome;
            dhcp.has_after = false;
            dhcp.result = send_order(dhcp_order(uid, true), send_from);
            log_order(log, dhcp, log_failed, err);
            outcome.result = dhcp.result;
            address_sent = dhcp.result == 0;
            if (address_sent) {
                outcome.result = send_order(ip_order(uid, request.address, request.mask), send_from);
            }
            break;
        }
    }
    int status = outcome.result == 0 ? EXIT_OK : EXIT_FAILED;
    const bool visible = request.action == Action::set_ip || request.action == Action::dhcp_off;
    if (outcome.result == 0 && visible && request.verify) {
        status = verify_change(request, interfaces, outcome, err);
        if (status == EXIT_OK && outcome.verified == Verified::no) {
            status = EXIT_UNVERIFIED;
        }
    }
    if (address_sent) {
        ChangeOutcome order = outcome;
        order.action = request.action == Action::dhcp_off ? Action::set_ip : request.action;
        log_order(log, order, log_failed, err);
    }
    return status == EXIT_OK && log_failed ? EXIT_ENVIRONMENT : status;
}

}  // namespace

int check_command_port(bool share_port, std::ostream& err) {
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    std::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec && share_port) {
        socket.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        socket.bind({asio::ip::address_v4::any(), COMMAND_PORT}, ec);
    }
    if (ec) {
        message(err, "cannot use port " + std::to_string(COMMAND_PORT) + ": " + ec.message());
        return EXIT_ENVIRONMENT;
    }
    return EXIT_OK;
}

int run_list(const ListRequest& request, std::ostream& out, std::ostream& err) {
    std::vector<LocalInterface> interfaces;
    const int chosen = choose_interfaces(request.interfaces, interfaces, err);
    if (chosen != EXIT_OK) {
        return chosen;
    }
    if (request.progress) {
        message(err, "listening on " + interface_names(interfaces) + " for up to " +
                         std::to_string(request.window_ms) + " ms");
    }
    const auto enough = [&request](const Hearing& so_far) {
        return request.until != 0 && so_far.devices.size() >= request.until;
    };
    Hearing hearing;
    std::string error;
    if (listen_for_announcements(interfaces, ListenSettings{ANNOUNCE_PORT, request.window_ms}, enough,
                                 hearing, error) != LISTEN_OK) {
        message(err, error);
        return EXIT_ENVIRONMENT;
    }
    if (request.json) {
        out << list_json(hearing, interfaces).dump() << std::endl;
    } else if (!hearing.devices.empty()) {
        out << list_text(hearing, interfaces, request.header) << std::flush;
    }
    std::size_t invalid = 0;
    for (const auto& tally : hearing.tallies) {
        invalid += tally.invalid;
    }
    if (invalid != 0 && !request.json) {
        message(err, std::to_string(invalid) + " invalid datagram(s) skipped");
    }
    if (hearing.devices.empty()) {
        message(err, "no device heard on " + interface_names(interfaces) + " within " +
                         std::to_string(request.window_ms) + " ms");
        return EXIT_NOT_FOUND;
    }
    if (request.until != 0 && hearing.devices.size() < request.until) {
        message(err, "heard " + std::to_string(hearing.devices.size()) + " of the " +
                         std::to_string(request.until) + " devices asked for");
        return EXIT_NOT_FOUND;
    }
    return EXIT_OK;
}

int run_change(const ChangeRequest& request, std::ostream& out, std::ostream& err) {
    const auto start = std::chrono::steady_clock::now();
    OrderLog log;
    std::string error;
    if (!request.log_path.empty() && open_order_log(log, request.log_path, error) != 0) {
        message(err, error + "; nothing sent");
        return EXIT_ENVIRONMENT;
    }
    const int status = [&]() {
        std::vector<LocalInterface> interfaces;
        const int chosen = choose_interfaces(request.interfaces, interfaces, err);
        if (chosen != EXIT_OK) {
            return chosen;
        }
        ChangeOutcome outcome;
        outcome.action = request.action;
        outcome.has_after = request.action != Action::dhcp_on;
        outcome.after_address = request.address;
        outcome.after_mask = request.mask;
        std::vector<std::string> send_from;
        if (request.no_scan) {
            outcome.uid = request.target.uid;
            for (const auto& interface : interfaces) {
                send_from.push_back(interface.address);
            }
        } else {
            std::string address;
            const int found = find_target(request, interfaces, outcome, address, err);
            if (found != EXIT_OK) {
                return found;
            }
            send_from.push_back(address);
        }
        const int port = check_command_port(false, err);
        if (port != EXIT_OK) {
            return port;
        }
        const int result = carry_out(request, interfaces, outcome, send_from, log, err);
        outcome.elapsed_ms = ms_since(start);
        if (request.json) {
            out << change_json(outcome).dump() << std::endl;
        } else {
            out << change_text(outcome) << std::endl;
        }
        return result;
    }();
    close_order_log(log);
    return status;
}

std::uint32_t ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

void message(std::ostream& err, const std::string& text) { err << "devipctl: " << text << std::endl; }

int choose_interfaces(const std::vector<std::string>& names, std::vector<LocalInterface>& interfaces,
                      std::ostream& err, const std::string& suffix) {
    std::string error;
    const int found = find_interfaces(names, interfaces, error);
    if (found != INTERFACES_OK) {
        message(err, error + suffix);
        return found == INTERFACES_UNKNOWN ? EXIT_USAGE : EXIT_ENVIRONMENT;
    }
    return EXIT_OK;
}

}  // namespace devip::ctl
