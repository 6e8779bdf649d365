// Which inbound firewall rule lets devip's announcements in, and when the
// firewall may drop them: the matching both sides share, on fixtures of
// the rules Windows lists. And what each host's platform says of its
// firewall, links and categories: Linux has none; Windows (under Wine) answers
// without crashing, whatever it learnt.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/platform.hpp"
#include "support/firewall_fixture.hpp"
#include "support/test_support.hpp"

namespace devip {
namespace {

using platform::FirewallRule;
using platform::NetworkCategory;

// An empty list and "*" stand for every port; otherwise one matching item in the comma-separated
// list is enough, and text that is not a port or range matches nothing.
TEST(FirewallRules, PortListsHoldTheirPorts) {
    struct Case {
        const char* ports;
        bool holds;  // 50002
    };
    // In "1-2, 50000 - 50002" the first range misses and the second holds the port as its upper
    // end, so ranges include both ends and spaces are skipped. A reversed range holds nothing, and
    // "5000" shows that numbers are compared whole, not as prefixes.
    const Case cases[] = {
        {"", true},
        {"*", true},
        {"50002", true},
        {"50002,50003", true},
        {"50003, 50002", true},
        {"50000-50010", true},
        {"1-2, 50000 - 50002", true},
        {"50003", false},
        {"5000", false},
        {"50003-50010", false},
        {"50010-50000", false},
        {"abc", false},
        {"50002x", false},
        {",", false},
        {"RPC", false},
    };
    for (const auto& test : cases) {
        // The quotes keep the empty list and stray spaces visible in a failure message.
        EXPECT_EQ(platform::ports_hold(test.ports, 50002), test.holds) << '"' << test.ports << '"';
    }
}

// Each row after the first changes one field of a rule that matches, so a failing row names the
// condition that broke.
TEST(FirewallRules, AnEnabledUdpAllowRuleForTheProgramInTheProfileLetsItIn) {
    const std::string program = R"(C:\Program Files\devip\devipctl.exe)";
    // Protocol 17 is UDP. The rows below replace it with 6, TCP, and with 256, which the rules use
    // for any protocol.
    const FirewallRule allow{"devip", true, true, 17, "50002,50003", program, platform::PROFILE_PUBLIC};
    struct Case {
        const char* what;
        FirewallRule rule;
        bool lets_in;
    };
    // Edits a copy, so allow stays the matching rule for the next row and for the block rule
    // further down.
    auto changed = [&allow](auto change) {
        FirewallRule rule = allow;
        change(rule);
        return rule;
    };
    // Paths are compared after expansion and without regard to case. An empty application matches
    // every program, while a variable that cannot be expanded stays in the path as text and so
    // matches none.
    const Case cases[] = {
        {"the rule", allow, true},
        {"the path in other case",
         changed([](FirewallRule& r) { r.application = R"(c:\PROGRAM FILES\devip\DEVIPCTL.EXE)"; }), true},
        {"the path through a variable, as wf.msc stores it",
         changed([](FirewallRule& r) { r.application = R"(%ProgramFiles%\devip\devipctl.exe)"; }), true},
        {"the path through a variable the environment lacks",
         changed([](FirewallRule& r) { r.application = R"(%NoSuchFolder%\devip\devipctl.exe)"; }), false},
        {"every program", changed([](FirewallRule& r) { r.application.clear(); }), true},
        {"any protocol", changed([](FirewallRule& r) { r.protocol = 256; }), true},
        {"disabled", changed([](FirewallRule& r) { r.enabled = false; }), false},
        {"TCP", changed([](FirewallRule& r) { r.protocol = 6; }), false},
        {"another program", changed([](FirewallRule& r) { r.application = R"(C:\other.exe)"; }), false},
        {"another port", changed([](FirewallRule& r) { r.local_ports = "50003"; }), false},
        {"the private profile only", changed([](FirewallRule& r) { r.profiles = platform::PROFILE_PRIVATE; }),
         false},
    };
    // The environment of a Windows PC, whichever host runs the test.
    const platform::PathExpander expand = [](const std::string& text) {
        const std::string variable = "%ProgramFiles%";
        // rfind with position 0 tests for a prefix only. %ProgramFiles%\devip\devipctl.exe becomes
        // the program's path above; text with another variable comes back unchanged.
        return text.rfind(variable, 0) == 0 ? R"(C:\Program Files)" + text.substr(variable.size()) : text;
    };
    for (const auto& test : cases) {
        const FirewallRule* blocked = nullptr;
        // The list is a temporary that ends with this statement, so found is only compared with
        // null and its fields are not read.
        const auto* found =
            platform::allowing_rule({test.rule}, program, 50002, platform::PROFILE_PUBLIC, &blocked, expand);
        EXPECT_EQ(found != nullptr, test.lets_in) << test.what;
        // No row holds a block rule, so even a refused row must leave blocked null: "no rule
        // allows it" and "a rule blocks it" are separate answers.
        EXPECT_EQ(blocked, nullptr) << test.what;
    }
    // A matching block rule wins over any allow rule, before or after it.
    const FirewallRule block = changed([](FirewallRule& r) {
        // Only the name and the action differ from allow, so both rules match the same traffic.
        r.name = "no devip";
        r.allow = false;
    });
    // With allow in front, a search that stopped at its first match would return it. The vector is
    // named because blocked is still read after the call.
    const std::vector<FirewallRule> rules{allow, block};
    const FirewallRule* blocked = nullptr;
    EXPECT_EQ(platform::allowing_rule(rules, program, 50002, platform::PROFILE_PUBLIC, &blocked), nullptr);
    ASSERT_NE(blocked, nullptr);
    EXPECT_EQ(blocked->name, "no devip");
}

// One firewall state is changed step by step, so each expectation depends on the edits above it
// and the order of the blocks matters.
TEST(FirewallRules, MayDropOnlyWhereTheInterfacesProfileBlocksWithoutARule) {
    platform::NetworkCategories categories;
    categories.applies = true;
    categories.known = true;
    categories.interfaces = {{"Ethernet", NetworkCategory::public_network},
                             {"Ethernet 2", NetworkCategory::private_network}};
    platform::FirewallState firewall = testing::firewall_on_for_public();
    // Index 1 is the private profile and index 2, used further down, the public one. With private
    // off, only public is left to block.
    firewall.profiles[1].enabled = false;
    EXPECT_TRUE(platform::firewall_may_drop(firewall, categories, "Ethernet", 50002));
    EXPECT_FALSE(platform::firewall_may_drop(firewall, categories, "Ethernet 2", 50002)) << "private is off";
    // Unknown category: the active blocking profiles count.
    EXPECT_TRUE(platform::firewall_may_drop(firewall, categories, "Wi-Fi", 50002));
    EXPECT_EQ(platform::blocking_profiles(firewall), platform::PROFILE_PUBLIC);

    // The rule carries the state's own program path, because a rule for another program would not
    // count.
    firewall.rules = {{"devip", true, true, 17, "50002,50003", firewall.program, platform::PROFILE_PUBLIC}};
    EXPECT_FALSE(platform::firewall_may_drop(firewall, categories, "Ethernet", 50002));
    // The allow rule is still in the list, but a list that was not fully read is no proof that
    // traffic gets in.
    firewall.rules_known = false;
    EXPECT_TRUE(platform::firewall_may_drop(firewall, categories, "Ethernet", 50002)) << "rules unread";

    firewall.profiles[2].blocks_inbound = false;  // inbound allowed by default
    // Both resets isolate the profile's default: unread rules would give true by themselves, and
    // the allow rule would give false whatever the default.
    firewall.rules_known = true;
    firewall.rules.clear();
    EXPECT_FALSE(platform::firewall_may_drop(firewall, categories, "Ethernet", 50002));

    // Not asked: a Public network alone is reason enough to say so.
    platform::FirewallState unknown;
    unknown.applies = true;
    EXPECT_TRUE(platform::firewall_may_drop(unknown, categories, "Ethernet", 50002));
    // With the firewall's state unread, a private network gives no reason to suspect it.
    EXPECT_FALSE(platform::firewall_may_drop(unknown, categories, "Ethernet 2", 50002));
    EXPECT_FALSE(platform::firewall_may_drop(platform::FirewallState{}, categories, "Ethernet", 50002))
        << "no such firewall";
}

TEST(HostFirewall, AnswersWhatTheSystemHas) {
    const platform::FirewallState firewall = platform::read_firewall();
    const platform::NetworkCategories categories = platform::read_network_categories();
    // A POSIX host must report that neither reading applies, and the hint must then be empty; the
    // checks below hold for Windows only.
    if (testing::test_host() == testing::TestHost::POSIX) {
        EXPECT_FALSE(firewall.applies);
        EXPECT_FALSE(categories.applies);
        EXPECT_EQ(platform::firewall_silence_hint({"198.51.100.1"}, 50002), "");
        return;
    }
    EXPECT_TRUE(firewall.applies);
    EXPECT_TRUE(categories.applies);
    // What was not learnt is said; what was learnt names this program and all three profiles.
    EXPECT_TRUE(firewall.known || !firewall.error.empty());
    EXPECT_TRUE(categories.known || !categories.error.empty());
    // The path is that of the running test, so renaming the test binary breaks this check.
    EXPECT_NE(firewall.program.find("firewall_rules_test"), std::string::npos) << firewall.program;
    // Rules' paths are expanded from this process's environment, as the firewall does.
    const char* system_root = std::getenv("SystemRoot");
    // Fatal because a std::string is built from this pointer next, which must not be null.
    ASSERT_NE(system_root, nullptr);
    EXPECT_EQ(platform::expanded_environment(R"(%SystemRoot%\system32\netsh.exe)"),
              std::string(system_root) + R"(\system32\netsh.exe)");
    // An unset variable stays as written; the expander in the rule test above imitates this.
    EXPECT_EQ(platform::expanded_environment("%NoSuchFolder%"), "%NoSuchFolder%");
    if (firewall.known) {
        EXPECT_EQ(firewall.profiles.size(), 3U);
    }
}

// Compares two separate listings of the same host, joined by interface name and then by address.
TEST(HostLinks, EachListedInterfaceIsAnUpLinkWithItsAddressAndMask) {
    const auto links = platform::list_links();
    for (const auto& interface : platform::local_ipv4_interfaces()) {
        const auto link = std::find_if(links.begin(), links.end(), [&interface](const auto& each) {
            return each.name == interface.name;
        });
        // Fatal, as link is dereferenced below; the end iterator must not be.
        ASSERT_NE(link, links.end()) << interface.name;
        EXPECT_TRUE(link->up && link->carrier && !link->loopback) << interface.name;
        // A link may hold several addresses, so the mask is compared on the entry with the same
        // address. One side stores text, hence to_string.
        const auto held = std::find_if(
            link->addresses.begin(), link->addresses.end(),
            [&interface](const auto& each) { return each.address.to_string() == interface.address; });
        ASSERT_NE(held, link->addresses.end()) << interface.name << " " << interface.address;
        EXPECT_EQ(held->mask, interface.mask) << interface.name;
        EXPECT_FALSE(interface.mask.is_unspecified()) << interface.name;
        // Systems number interfaces from 1; 0 means that none was given.
        EXPECT_NE(interface.index, 0U) << interface.name;
    }
    // Loopback, where listed, is flagged so: doctor and the hints pass it by.
    for (const auto& link : links) {
        const bool holds_loopback = std::any_of(link.addresses.begin(), link.addresses.end(),
                                                [](const auto& each) { return each.address.is_loopback(); });
        // Reads as "a loopback address implies the flag"; a link flagged without such an address
        // passes too.
        EXPECT_TRUE(!holds_loopback || link.loopback) << link.name;
    }
}

}  // namespace
}  // namespace devip
