/*
 * Examines whether this PC can hear and order devices, and prints the findings as text lines or as
 * one JSON record. run_doctor collects facts from the platform and passes them to small functions
 * that each turn them into a Check: a status, a detail and often a hint. Interfaces and ports come
 * first, then idle links and the firewall; the listening comes last, and only when the ports could
 * be opened, since it needs them. Trouble becomes a Check in the shared list instead of an early
 * return. Only a check with status fail changes the exit status.
 */
#include "ctl/core/doctor.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <ostream>

#include "ctl/core/advice.hpp"

namespace devip::ctl {

namespace {

using Json = nlohmann::ordered_json;

// The switch has no default, so a compiler can warn when a status is added. fail leaves the switch
// and shares the final return, which also gives the function a value on every path.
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

// Binds `port` tied to the interface as devip does, without address reuse
// (or with it, as devipctl does, when `shared`), and lets it go.
std::error_code try_port(const LocalInterface& interface, std::uint16_t port, bool shared) {
    // Never run: the socket only needs a context to exist, and the outcome comes back from the
    // opening call itself.
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    std::error_code ec;
    // An interface address that does not parse ends up in `ec` too, and is returned like a failed
    // bind.
    const auto local = asio::ip::make_address_v4(interface.address, ec);
    if (!ec) {
        ec = shared ? platform::open_shared_broadcast_socket(
                          socket, local, port,
                          platform::interface_index_of(platform::interface_addresses(), local))
                    : platform::open_broadcast_socket(socket, local, port);
    }
    // Closing gets its own error code, so that it cannot overwrite the result of the bind. The
    // port must be released here, because the shared attempt and the later listening open it
    // again.
    std::error_code ignored;
    socket.close(ignored);
    return ec;
}

// Used for both the record's "ok" and the exit status, so the two agree.
bool any_failed(const std::vector<Check>& checks) {
    return std::any_of(checks.begin(), checks.end(),
                       [](const Check& check) { return check.status == CheckStatus::fail; });
}

}  // namespace

// `bound` is the outcome of the attempt to hold the port alone, and `shared` says that a second
// attempt with address reuse succeeded. The cases are tried in this order: free, shared with
// another devipctl, in use, and any other error.
Check port_check(std::uint16_t port, const std::string& interface, const std::error_code& bound,
                 const std::vector<platform::PortHolder>& holders, bool shared) {
    Check check{"port " + std::to_string(port), interface, CheckStatus::pass, {}, {}};
    // An error code that tests false means the bind succeeded.
    if (!bound) {
        check.detail = "free; a socket tied to " + interface + " hears its broadcasts";
        return check;
    }
    // Must come before the general in-use case, which would report a failure. This is info because
    // devipctl can still listen; run_doctor counts such a port as usable.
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
        // The holders may be unknown, and then the hint gives a command that finds them. When they
        // are known, the detail lists them and the hint names the first.
        check.detail = holders.empty() ? "in use by another program" : "in use by " + holders_text(holders);
        check.hint =
            holders.empty()
                ? "end the program that holds it (ss -ulpn 'sport = " + std::to_string(port) + "' names it)"
                : "end " + holders.front().name + " first: devip needs the port to itself";
    } else {
        check.detail = "cannot be opened on " + interface + ": " + bound.message();
        // Missing rights show up under several codes. The asio values compare as exact codes,
        // while std::errc compares by condition and so also matches a code from another category
        // that maps to it.
        check.hint = bound == asio::error::no_permission || bound == asio::error::access_denied ||
                             bound == std::errc::operation_not_permitted
                         ? "run as root or grant CAP_NET_RAW, which tying a socket to an interface needs"
                         : "check that " + interface + " is up and holds its address";
    }
    return check;
}

// Starts as pass and turns to fail only when the link's state is known and shows no carrier. Being
// up is an administrative setting, so an interface can be up and hold an address with its cable
// unplugged. A null `link` leaves the pass as it is.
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

// Returns true and fills `check` only for a known link that is switched off and is not loopback;
// otherwise `check` is left untouched.
bool down_link_check(const platform::LinkState& link, Check& check) {
    if (link.loopback || link.up || !link.known) {
        return false;
    }
    std::string addresses;
    for (const auto& each : link.addresses) {
        // The first address brings ", holds " and the following ones a space, so two give
        // "administratively down, holds A B" and none adds nothing.
        addresses += (addresses.empty() ? ", holds " : " ") + each.address.to_string();
    }
    check = {"interface", link.name, CheckStatus::info, "administratively down" + addresses,
             "ip link set " + link.name + " up, if the devices are on it"};
    return true;
}

// Covers links that are up without a carrier. It cannot hold together with down_link_check, which
// wants the link not up.
bool unlinked_check(const platform::LinkState& link, const std::vector<LocalInterface>& interfaces,
                    Check& check) {
    // A link among `interfaces` is left out, since interface_check already reports its missing
    // carrier, there as a failure. Here it is info, because the devices may be on another link.
    const bool listed = std::any_of(interfaces.begin(), interfaces.end(),
                                    [&link](const LocalInterface& each) { return each.name == link.name; });
    if (link.loopback || !link.up || link.carrier || !link.known || listed) {
        return false;
    }
    check = {"interface", link.name, CheckStatus::info, "no link: no cable, or the far end is off",
             "plug the cable in, if the devices are on " + link.name};
    return true;
}

// The program's path is quoted because it may contain spaces. The ports are written as text, not
// taken from ANNOUNCE_PORT and COMMAND_PORT, so a change of those constants does not reach this
// command.
std::string firewall_rule_command(const std::string& program) {
    return "netsh advfirewall firewall add rule name=\"devip\" dir=in action=allow protocol=UDP "
           "localport=50002,50003 program=\"" +
           program + "\"";
}

namespace {

// Expects one profile flag, not a combination: a value with several bits set falls through to
// "public".
const char* profile_name(unsigned profile) {
    switch (profile) {
        case platform::PROFILE_DOMAIN:
            return "domain";
        case platform::PROFILE_PRIVATE:
            return "private";
        default:
            return "public";
    }
}

const char* category_name(platform::NetworkCategory category) {
    switch (category) {
        case platform::NetworkCategory::public_network:
            return "Public";
        case platform::NetworkCategory::private_network:
            return "Private";
        case platform::NetworkCategory::domain:
            return "Domain";
        case platform::NetworkCategory::unknown:
            break;
    }
    return "unknown";
}

// Begins in lower case so that it can stand alone as a hint or follow other words, as after
// "should devices stay unheard, ".
std::string remedy(const platform::FirewallState& firewall) {
    return "in an administrator's console: " + firewall_rule_command(firewall.program);
}

// Only states which profiles are on, and passes whether they are or not; what that means for the
// ports is left to rule_check. An unreadable state is info, not a failure.
Check profiles_check(const platform::FirewallState& firewall) {
    Check check{"firewall", {}, CheckStatus::pass, {}, {}};
    if (!firewall.known) {
        check.status = CheckStatus::info;
        check.detail = "cannot tell whether it is on: " + firewall.error;
        check.hint = "should devices stay unheard, " + remedy(firewall);
        return check;
    }
    for (const auto& profile : firewall.profiles) {
        // Builds a list such as "on for domain, on for private (active), off for public".
        check.detail += std::string(check.detail.empty() ? "" : ", ") + (profile.enabled ? "on" : "off") +
                        " for " + profile_name(profile.profile) + (profile.active ? " (active)" : "");
    }
    return check;
}

// Decides for one port, from the mildest case on: nothing is dropped, pass; the rules cannot be
// read, info; a rule blocks the port, fail; a profile has no rule that lets it in, warn; otherwise
// pass.
Check rule_check(const platform::FirewallState& firewall, std::uint16_t port) {
    Check check{"firewall rule " + std::to_string(port), {}, CheckStatus::pass, {}, {}};
    const std::string what = "inbound UDP " + std::to_string(port) + " for " + firewall.program;
    // A set of profile bits, tested one by one in the loop below. Zero means that no rule is
    // needed at all.
    const unsigned blocking = platform::blocking_profiles(firewall);
    if (blocking == 0) {
        check.detail = what + ": let in, the firewall drops nothing in the active profiles";
        return check;
    }
    // The profiles can be known while the rules are not, so this is checked apart from
    // firewall.known.
    if (!firewall.rules_known) {
        check.status = CheckStatus::info;
        check.detail = what + ": cannot tell, " + firewall.error;
        check.hint = remedy(firewall);
        return check;
    }
    std::string missing;
    std::string allowed_by;
    for (const unsigned profile :
         {platform::PROFILE_DOMAIN, platform::PROFILE_PRIVATE, platform::PROFILE_PUBLIC}) {
        // Profiles outside the blocking set need no rule, so they are not reported as missing one.
        if ((blocking & profile) == 0) {
            continue;
        }
        const platform::FirewallRule* blocked = nullptr;
        const auto* rule = platform::allowing_rule(firewall.rules, firewall.program, port, profile, &blocked);
        // Looked at before the allowing rule, because in the Windows firewall a blocking rule wins
        // over one that allows. It returns at once and drops what `missing` holds so far: adding a
        // rule would not help while the block stands.
        if (blocked != nullptr) {
            check.status = CheckStatus::fail;
            check.detail =
                what + ": blocked by rule \"" + blocked->name + "\" (" + profile_name(profile) + ")";
            check.hint =
                "disable or remove the rule \"" + blocked->name + "\" (wf.msc), then " + remedy(firewall);
            return check;
        }
        if (rule == nullptr) {
            // Gathers the uncovered profiles, as in "domain, public"; one of them is enough for
            // the warning, even if another profile has a rule.
            missing += (missing.empty() ? "" : ", ") + std::string(profile_name(profile));
        } else if (allowed_by.empty()) {
            // Keeps the first rule found, so the pass names one rule even when different rules
            // cover the profiles.
            allowed_by = rule->name;
        }
    }
    if (!missing.empty()) {
        check.status = CheckStatus::warn;
        check.detail = what + ": no rule lets it in (" + missing + ")";
        check.hint = remedy(firewall);
        return check;
    }
    check.detail = what + ": let in by rule \"" + allowed_by + "\"";
    return check;
}

// Public alone is no trouble: the check leaves pass only when the category cannot be told, or when
// the firewall may drop announcements on that interface.
Check category_check(const platform::FirewallState& firewall, const platform::NetworkCategories& categories,
                     const LocalInterface& interface) {
    Check check{"network category", interface.name, CheckStatus::pass, {}, {}};
    if (!categories.known) {
        check.status = CheckStatus::info;
        check.detail = "cannot tell: " + categories.error;
        check.hint = "Settings > Network & Internet shows each network's category";
        return check;
    }
    const auto category = platform::category_of_interface(categories, interface.name);
    check.detail = category_name(category);
    // The list of networks was read but has none for this interface, which differs from the
    // unreadable list above and has its own wording.
    if (category == platform::NetworkCategory::unknown) {
        check.status = CheckStatus::info;
        check.detail = "cannot tell: the network list names no network on it";
        return check;
    }
    if (category != platform::NetworkCategory::public_network) {
        return check;
    }
    if (platform::firewall_may_drop(firewall, categories, interface.name, ANNOUNCE_PORT)) {
        // Certainty sets the severity: with the firewall's state known the drop is a failure,
        // without it a warning in more careful words.
        check.status = firewall.known ? CheckStatus::fail : CheckStatus::warn;
        check.detail += firewall.known ? ", and the firewall drops the devices' announcements there"
                                       : ", where the firewall may drop the devices' announcements";
        check.hint = remedy(firewall) + "; or make the network Private: Settings > Network & Internet > " +
                     interface.name + " > Private";
    }
    return check;
}

}  // namespace

std::vector<Check> firewall_checks(const platform::FirewallState& firewall,
                                   const platform::NetworkCategories& categories,
                                   const std::vector<LocalInterface>& interfaces) {
    // One info entry is returned instead of an empty list, so the output shows that the firewall
    // was considered.
    if (!firewall.applies && !categories.applies) {
        return {{"firewall",
                 {},
                 CheckStatus::info,
                 "not applicable: this system has no firewall that decides by program and network "
                 "category (Linux's own packet filter is not looked at)",
                 {}}};
    }
    std::vector<Check> checks;
    if (firewall.applies) {
        checks.push_back(profiles_check(firewall));
        // Without the firewall's state there is nothing to judge the ports by, and profiles_check
        // has already said so.
        if (firewall.known) {
            for (const std::uint16_t port : {ANNOUNCE_PORT, COMMAND_PORT}) {
                checks.push_back(rule_check(firewall, port));
            }
        }
    }
    if (categories.applies) {
        for (const auto& interface : interfaces) {
            checks.push_back(category_check(firewall, categories, interface));
        }
    }
    return checks;
}

// The detail carries the short names, as JSON uses them, and the hint the explaining sentences,
// joined with "; ". Expects at least one conflict; the caller skips devices without any.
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

// `devices` counts the devices and the tally their announcements, so four devices heard three
// times each give "12 announcement(s) from 4 device(s)".
Check listen_check(const std::string& interface, const InterfaceTally& tally, std::size_t devices,
                   std::uint32_t window_ms) {
    Check check{"listen", interface, CheckStatus::pass, {}, {}};
    check.detail = std::to_string(tally.announcements) + " announcement(s) from " + std::to_string(devices) +
                   " device(s), " + std::to_string(tally.invalid) + " invalid datagram(s) in " +
                   std::to_string(window_ms) + " ms";
    // Invalid datagrams come first: with two of them and no announcement, the hint is to capture
    // the traffic, not that nothing was heard.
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

// Gives lines such as "WARN  listen on eth1: ... Hint: ..."; the interface and the hint are left
// out when empty.
std::string check_text(const Check& check) {
    std::string text = std::string(status_name(check.status)) + "  " + check.name +
                       (check.interface.empty() ? "" : " on " + check.interface) + ": " + check.detail;
    return check.hint.empty() ? text : text + ". Hint: " + check.hint;
}

// An empty interface or hint becomes null, so each check has the same keys.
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
    // Warnings and infos leave this true.
    record["ok"] = !any_failed(checks);
    return record;
}

int run_doctor(const DoctorRequest& request, std::ostream& out, std::ostream& /*err*/) {
    std::vector<Check> checks;
    std::vector<LocalInterface> interfaces;
    std::string error;
    // No interface is asked for by name. A failure is recorded and the run goes on, so the links
    // and the firewall are still examined.
    if (find_interfaces({}, interfaces, error) != INTERFACES_OK) {
        checks.push_back({"interfaces",
                          {},
                          CheckStatus::fail,
                          error,
                          "connect this PC to the devices' LAN and give that interface an IPv4 address"});
    }
    // One snapshot serves the whole run. link_of returns pointers into it, so it must not change
    // while they are in use; null means that no link has that name.
    const auto links = platform::list_links();
    const auto link_of = [&links](const std::string& name) {
        const auto found = std::find_if(links.begin(), links.end(), [&name](const platform::LinkState& link) {
            return link.name == name;
        });
        return found == links.end() ? nullptr : &*found;
    };
    // One port that cannot be used on one interface is enough to skip the listening on all of
    // them.
    bool ports_free = true;
    for (const auto& interface : interfaces) {
        checks.push_back(interface_check(interface, link_of(interface.name)));
        for (const std::uint16_t port : {ANNOUNCE_PORT, COMMAND_PORT}) {
            // The attempt without sharing comes first, because it shows whether devip could bind
            // the port. Sharing is tried only when that fails with address in use, and only on the
            // announcements' port.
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
        // The || lets a link add at most one check.
        if (Check down; down_link_check(link, down) || unlinked_check(link, interfaces, down)) {
            checks.push_back(down);
        }
    }
    const auto firewall =
        firewall_checks(platform::read_firewall(), platform::read_network_categories(), interfaces);
    checks.insert(checks.end(), firewall.begin(), firewall.end());
    // With no interface or a blocked port, the listening could only repeat trouble that is already
    // in the list.
    if (!interfaces.empty() && ports_free) {
        Hearing hearing;
        // No condition for an early end is given, so the listening uses its whole window and the
        // counts in listen_check fit the time they state.
        if (listen_for_announcements(interfaces, ListenSettings{ANNOUNCE_PORT, request.window_ms}, nullptr,
                                     hearing, error) != LISTEN_OK) {
            checks.push_back({"listen", {}, CheckStatus::fail, error, "see the port checks above"});
        } else {
            for (std::size_t i = 0; i < interfaces.size(); ++i) {
                // A device's `interface` is an index into `interfaces`, and `tallies` follows the
                // same order, so neither may be reordered between the listening and this loop.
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
            // Built once for the loop below, which adds a check only for devices that have
            // conflicts.
            const AddressIndex addresses = index_addresses(hearing.devices);
            for (const auto& device : sorted_devices(hearing, interfaces)) {
                const auto conflicts = device_conflicts(device, addresses, host);
                if (!conflicts.empty()) {
                    checks.push_back(conflict_check(interface_name(device, interfaces), device, conflicts));
                }
            }
        }
    }
    // Printing waits until the list is complete, because the JSON form is a single record whose
    // "ok" depends on every check.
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
