// Which firewall rule lets devip's datagrams in: the rules' own matching,
// kept apart from the system that lists them so that both sides test it.

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/platform.hpp"

namespace devip::platform {

namespace {

constexpr int PROTOCOL_UDP = 17;
// Lies outside the 8-bit range of IP protocol numbers, so it cannot be taken for a real protocol.
constexpr int PROTOCOL_ANY = 256;

std::string lowered(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for the negative values a
    // plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    // Text of blanks only must stop here, as substr throws when it starts at npos.
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A port number, or -1 when `text` is none.
long port_number(const std::string& text) {
    long value = -1;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // The whole text must be the number: "80x" stops early and gives -1, as do empty text, "-5"
    // and 65536.
    return error == std::errc() && stop == end && value >= 0 && value <= 65535 ? value : -1;
}

// One shared profile bit is enough, and a rule without an application holds for every program.
// Paths are expanded before they are compared, without regard to case.
bool rule_matches(const FirewallRule& rule, const std::string& program, std::uint16_t port, unsigned profiles,
                  PathExpander expand) {
    return rule.enabled && (rule.protocol == PROTOCOL_UDP || rule.protocol == PROTOCOL_ANY) &&
           (rule.profiles & profiles) != 0 && ports_hold(rule.local_ports, port) &&
           (rule.application.empty() || lowered(expand(rule.application)) == lowered(program));
}

}  // namespace

// Takes a comma-separated list of ports and ranges. In "5000-5010, 50003" port 50003 misses the
// first item and matches the second, where low and high are both 50003. A word that is no number
// gives low -1 and matches nothing.
bool ports_hold(const std::string& ports, std::uint16_t port) {
    const std::string all = trimmed(ports);
    if (all.empty() || all == "*") {
        return true;
    }
    std::size_t start = 0;
    // After the last item comma equals the size, so start becomes size + 1 and the loop ends. A
    // trailing comma only adds an empty item, which matches no port.
    while (start <= all.size()) {
        const auto comma = std::min(all.find(',', start), all.size());
        const std::string item = trimmed(all.substr(start, comma - start));
        const auto dash = item.find('-');
        const long low = port_number(trimmed(item.substr(0, dash)));
        const long high = dash == std::string::npos ? low : port_number(trimmed(item.substr(dash + 1)));
        // high >= low also refuses an open range such as "5000-", whose high is -1.
        if (item == "*" || (low >= 0 && high >= low && port >= low && port <= high)) {
            return true;
        }
        start = comma + 1;
    }
    return false;
}

// A matching block rule wins over allow rules wherever it stands in the list, so the search cannot
// stop at the first allow. A null result with blocked also null means that no rule matched. Both
// pointers point into rules and are valid only as long as its elements stay in place.
const FirewallRule* allowing_rule(const std::vector<FirewallRule>& rules, const std::string& program,
                                  std::uint16_t port, unsigned profiles, const FirewallRule** blocked,
                                  PathExpander expand) {
    const FirewallRule* allowed = nullptr;
    *blocked = nullptr;
    for (const auto& rule : rules) {
        if (!rule_matches(rule, program, port, profiles, expand)) {
            continue;
        }
        if (!rule.allow) {
            *blocked = &rule;
            return nullptr;
        }
        if (allowed == nullptr) {
            allowed = &rule;
        }
    }
    return allowed;
}

// When no profile is marked active, each enabled profile that blocks inbound traffic counts, so
// missing activity data does not read as "nothing blocks".
unsigned blocking_profiles(const FirewallState& firewall) {
    const bool any_active = std::any_of(firewall.profiles.begin(), firewall.profiles.end(),
                                        [](const FirewallProfile& profile) { return profile.active; });
    unsigned blocking = 0;
    for (const auto& profile : firewall.profiles) {
        if (profile.enabled && profile.blocks_inbound && (profile.active || !any_active)) {
            blocking |= profile.profile;
        }
    }
    return blocking;
}

NetworkCategory category_of_interface(const NetworkCategories& categories, const std::string& interface) {
    for (const auto& each : categories.interfaces) {
        if (each.interface == interface) {
            return each.category;
        }
    }
    return NetworkCategory::unknown;
}

bool firewall_may_drop(const FirewallState& firewall, const NetworkCategories& categories,
                       const std::string& interface, std::uint16_t port) {
    if (!firewall.applies) {
        return false;
    }
    const NetworkCategory category = category_of_interface(categories, interface);
    // Without the firewall's state only the category is left to judge by, and just a public
    // network counts as a risk.
    if (!firewall.known) {
        return category == NetworkCategory::public_network;
    }
    // The interface's own profile where its category is known; else every blocking one.
    const unsigned profile = category == NetworkCategory::public_network    ? PROFILE_PUBLIC
                             : category == NetworkCategory::private_network ? PROFILE_PRIVATE
                             : category == NetworkCategory::domain          ? PROFILE_DOMAIN
                                                                            : blocking_profiles(firewall);
    // The interface's own profile may be switched off or let traffic in, so it is tested here too.
    // When blocking_profiles gave 0, no bit matches and the answer is false.
    const bool blocking = std::any_of(
        firewall.profiles.begin(), firewall.profiles.end(), [profile](const FirewallProfile& each) {
            return (each.profile & profile) != 0 && each.enabled && each.blocks_inbound;
        });
    if (!blocking) {
        return false;
    }
    const FirewallRule* blocked = nullptr;
    // Rules that could not be read count as a possible drop. A null from allowing_rule covers both
    // a block rule and the lack of an allow rule.
    return !firewall.rules_known ||
           allowing_rule(firewall.rules, firewall.program, port, profile, &blocked) == nullptr;
}

// An empty result means there is nothing to hint at. The silent addresses are compared as text, so
// they must be written the way to_string writes them.
std::string firewall_silence_hint(const std::vector<std::string>& silent, std::uint16_t port) {
    if (silent.empty()) {
        return {};
    }
    const FirewallState firewall = read_firewall();
    if (!firewall.applies) {
        return {};
    }
    const NetworkCategories categories = read_network_categories();
    std::string names;
    for (const auto& link : list_links()) {
        const bool quiet =
            std::any_of(link.addresses.begin(), link.addresses.end(), [&silent](const auto& each) {
                return std::find(silent.begin(), silent.end(), each.address.to_string()) != silent.end();
            });
        // Loopback is left out, and an interface is named once however many of its addresses were
        // silent.
        if (quiet && !link.loopback && firewall_may_drop(firewall, categories, link.name, port)) {
            names += (names.empty() ? "" : ", ") + link.name;
        }
    }
    if (names.empty()) {
        return {};
    }
    return "nothing heard on " + names +
           ": Windows Firewall may drop the devices' broadcasts there (a Public network, or no rule for " +
           "this program); devipctl doctor tells what to do";
}

}  // namespace devip::platform
