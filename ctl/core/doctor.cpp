#include "ctl/core/doctor.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <ostream>

namespace devip::ctl {

namespace {

using Json = nlohmann::ordered_json;

const char* status_name(CheckStatus status) {
    switch (status) {
        case CheckStatus::pass:
            return "PASS";
        case CheckStatus::warn:
            return "WARN";
        case CheckStatus::info:
            return "INFO";
        case CheckStatus::fail:
            break;
    }
    return "FAIL";
}

std::string conflict_names_text(const std::vector<Conflict>& conflicts) {
    std::string text;
    for (const auto& name : conflict_names(conflicts)) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

std::string holders_text(const std::vector<platform::PortHolder>& holders) {
    std::string text;
    for (const auto& holder : holders) {
        text += (text.empty() ? "" : ", ") + holder.name + " (pid " + std::to_string(holder.pid) + ")";
    }
    return text;
}

// Binds `port` tied to the interface as devip does, without address reuse
// (or with it, as devipctl does, when `shared`), and lets it go.
std::error_code try_port(const LocalInterface& interface, std::uint16_t port, bool shared) {
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    std::error_code ec;
    const auto local = asio::ip::make_address_v4(interface.address, ec);
    if (!ec) {
        ec = shared ? platform::open_shared_broadcast_socket(
                          socket, local, port,
                          platform::interface_index_of(platform::interface_addresses(), local))
                    : platform::open_broadcast_socket(socket, local, port);
    }
    std::error_code ignored;
    socket.close(ignored);
    return ec;
}

bool any_failed(const std::vector<Check>& checks) {
    return std::any_of(checks.begin(), checks.end(),
                       [](const Check& check) { return check.status == CheckStatus::fail; });
}

}  // namespace

Check port_check(std::uint16_t port, const std::string& interface, const std::error_code& bound,
                 const std::vector<platform::PortHolder>& holders, bool shared) {
    Check check{"port " + std::to_string(port), interface, CheckStatus::pass, {}, {}};
    if (!bound) {
        check.detail = "free; a socket tied to " + interface + " hears its broadcasts";
        return check;
    }
    if (shared && bound == asio::error::address_in_use) {
        check.status = CheckStatus::info;
        check.detail = "shared with " +
                       (holders.empty() ? std::string("another devipctl") : holders_text(holders)) +
                       " (serve or watch): devipctl hears it too, devip cannot bind it meanwhile";
        check.hint = "end that devipctl before running devip";
        return check;
    }
    check.status = CheckStatus::fail;
    if (bound == asio::error::address_in_use) {
        check.detail = holders.empty() ? "in use by another program" : "in use by " + holders_text(holders);
        check.hint =
            holders.empty()
                ? "end the program that holds it (ss -ulpn 'sport = " + std::to_string(port) + "' names it)"
                : "end " + holders.front().name + " first: devip needs the port to itself";
    } else {
        check.detail = "cannot be opened on " + interface + ": " + bound.message();
        check.hint = bound == asio::error::no_permission || bound == asio::error::access_denied ||
                             bound == std::errc::operation_not_permitted
                         ? "run as root or grant CAP_NET_RAW, which tying a socket to an interface needs"
                         : "check that " + interface + " is up and holds its address";
    }
    return check;
}

Check interface_check(const LocalInterface& interface, const platform::LinkState* link) {
    Check check{"interface",
                interface.name,
                CheckStatus::pass,
                "up, " + interface.address + "/" + format_ipv4(interface.mask),
                {}};
    if (link != nullptr && link->known && !link->carrier) {
        check.status = CheckStatus::fail;
        check.detail += ", but the link is down: no carrier";
        check.hint = "plug the cable in, or check the switch port or the far end of " + interface.name;
    }
    return check;
}

bool down_link_check(const platform::LinkState& link, Check& check) {
    if (link.loopback || link.up || !link.known) {
        return false;
    }
    std::string addresses;
    for (const auto& each : link.addresses) {
        addresses += (addresses.empty() ? ", holds " : " ") + each.address.to_string();
    }
    check = {"interface", link.name, CheckStatus::info, "administratively down" + addresses,
             "ip link set " + link.name + " up, if the devices are on it"};
    return true;
}

Check conflict_check(const std::string& interface, const HeardDevice& device,
                     const std::vector<Conflict>& conflicts) {
    std::string words;
    for (const Conflict conflict : conflicts) {
        words += (words.empty() ? "" : "; ") + conflict_words(conflict);
    }
    return {
        "conflict", interface, CheckStatus::warn,
        uid_text(device.uid) + " at " + format_ipv4(device.address) + ": " + conflict_names_text(conflicts),
        words};
}

Check listen_check(const std::string& interface, const InterfaceTally& tally, std::size_t devices,
                   std::uint32_t window_ms) {
    Check check{"listen", interface, CheckStatus::pass, {}, {}};
    check.detail = std::to_string(tally.announcements) + " announcement(s) from " + std::to_string(devices) +
                   " device(s), " + std::to_string(tally.invalid) + " invalid datagram(s) in " +
                   std::to_string(window_ms) + " ms";
    if (tally.invalid != 0) {
        check.status = CheckStatus::warn;
        check.hint = "something other than a device sends to port 50002 on " + interface +
                     ": capture it (tshark -i " + interface + " udp port 50002) to see what";
    } else if (tally.announcements == 0) {
        check.status = CheckStatus::warn;
        check.hint =
            "nothing heard: the devices may be on another interface, off, or behind a switch "
            "that drops broadcasts";
    }
    return check;
}

std::string check_text(const Check& check) {
    std::string text = std::string(status_name(check.status)) + "  " + check.name +
                       (check.interface.empty() ? "" : " on " + check.interface) + ": " + check.detail;
    return check.hint.empty() ? text : text + ". Hint: " + check.hint;
}

nlohmann::ordered_json check_json(const Check& check) {
    return {{"check", check.name},
            {"interface", check.interface.empty() ? Json(nullptr) : Json(check.interface)},
            {"status", status_name(check.status)},
            {"detail", check.detail},
            {"hint", check.hint.empty() ? Json(nullptr) : Json(check.hint)}};
}

nlohmann::ordered_json doctor_json(const std::vector<Check>& checks) {
    Json list = Json::array();
    for (const auto& check : checks) {
        list.push_back(check_json(check));
    }
    Json record = record_head("doctor");
    record["checks"] = list;
    record["ok"] = !any_failed(checks);
    return record;
}

int run_doctor(const DoctorRequest& request, std::ostream& out, std::ostream& /*err*/) {
    std::vector<Check> checks;
    std::vector<LocalInterface> interfaces;
    std::string error;
    if (find_interfaces({}, interfaces, error) != INTERFACES_OK) {
        checks.push_back({"interfaces",
                          {},
                          CheckStatus::fail,
                          error,
                          "connect this PC to the devices' LAN and give that interface an IPv4 address"});
    }
    const auto links = platform::list_links();
    const auto link_of = [&links](const std::string& name) {
        const auto found = std::find_if(links.begin(), links.end(), [&name](const platform::LinkState& link) {
            return link.name == name;
        });
        return found == links.end() ? nullptr : &*found;
    };
    bool ports_free = true;
    for (const auto& interface : interfaces) {
        checks.push_back(interface_check(interface, link_of(interface.name)));
        for (const std::uint16_t port : {ANNOUNCE_PORT, COMMAND_PORT}) {
            const std::error_code bound = try_port(interface, port, false);
            // devipctl shares the announcements' port with its own kind; its orders' port it holds alone.
            const bool shared = bound == asio::error::address_in_use && port == ANNOUNCE_PORT &&
                                !try_port(interface, port, true);
            checks.push_back(port_check(
                port, interface.name, bound,
                bound ? platform::udp_port_holders(port) : std::vector<platform::PortHolder>{}, shared));
            ports_free = ports_free && (!bound || shared);
        }
    }
    for (const auto& link : links) {
        if (Check down; down_link_check(link, down)) {
            checks.push_back(down);
        }
    }
    if (!interfaces.empty() && ports_free) {
        Hearing hearing;
        if (listen_for_announcements(interfaces, ListenSettings{ANNOUNCE_PORT, request.window_ms}, nullptr,
                                     hearing, error) != LISTEN_OK) {
            checks.push_back({"listen", {}, CheckStatus::fail, error, "see the port checks above"});
        } else {
            for (std::size_t i = 0; i < interfaces.size(); ++i) {
                const auto devices = static_cast<std::size_t>(
                    std::count_if(hearing.devices.begin(), hearing.devices.end(),
                                  [i](const HeardDevice& device) { return device.interface == i; }));
                checks.push_back(
                    listen_check(interfaces[i].name, hearing.tallies[i], devices, request.window_ms));
            }
            if (hearing.dropped != 0) {
                checks.push_back({"devices",
                                  {},
                                  CheckStatus::warn,
                                  dropped_text(hearing.dropped) + "; " + std::to_string(hearing.max_devices) +
                                      " devices kept",
                                  "something on the LAN announces ever new UIDs; devipctl list --pcap FILE "
                                  "records where they come from"});
            }
            const auto host = host_addresses();
            const AddressIndex addresses = index_addresses(hearing.devices);
            for (const auto& device : sorted_devices(hearing, interfaces)) {
                const auto conflicts = device_conflicts(device, addresses, host);
                if (!conflicts.empty()) {
                    checks.push_back(conflict_check(interface_name(device, interfaces), device, conflicts));
                }
            }
        }
    }
    if (request.json) {
        out << json_text(doctor_json(checks)) << std::endl;
    } else {
        for (const auto& check : checks) {
            out << check_text(check) << '\n';
        }
        out << std::flush;
    }
    return any_failed(checks) ? EXIT_ENVIRONMENT : EXIT_OK;
}

}  // namespace devip::ctl
