// devipctl doctor's verdicts from what a bind and a listening window found,
// and its record: every check, and "ok" false only after a FAIL.

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include "ctl/core/doctor.hpp"
#include "support/firewall_fixture.hpp"
#include "support/json_samples.hpp"

namespace devip::ctl {
namespace {

using devip::testing::firewall_on_for_public;
using devip::testing::sampled;

TEST(CtlDoctor, PortVerdicts) {
    struct Case {
        // A default-constructed code means that the bind succeeded.
        std::error_code bound;
        std::vector<platform::PortHolder> holders;
        CheckStatus status;
        std::string detail;
        // Empty means that the check must have no hint at all.
        std::string hint;  // the start of the hint
    };
    // The holders matter only when the address is in use: with them the detail names each program
    // and its pid, without them the hint gives the command that finds the holder. Every failed
    // bind in this table is a FAIL; the shared port has its own test below.
    const Case cases[] = {
        {{}, {}, CheckStatus::pass, "free; a socket tied to eth1 hears its broadcasts", ""},
        {asio::error::address_in_use,
         {{4242, "devip"}, {4243, "devip-sim"}},
         CheckStatus::fail,
         "in use by devip (pid 4242), devip-sim (pid 4243)",
         "end devip first"},
        {asio::error::address_in_use,
         {},
         CheckStatus::fail,
         "in use by another program",
         "end the program that holds it (ss -ulpn 'sport = 50003' names it)"},
        {asio::error::access_denied,
         {},
         CheckStatus::fail,
         "cannot be opened on eth1: ",
         "run as root or grant CAP_NET_RAW"},
        {asio::error::no_such_device,
         {},
         CheckStatus::fail,
         "cannot be opened on eth1: ",
         "check that eth1 is up"},
    };
    for (const auto& test : cases) {
        const Check check = port_check(50003, "eth1", test.bound, test.holders, false);
        EXPECT_EQ(check.name, "port 50003");
        EXPECT_EQ(check.status, test.status) << test.detail;
        // rfind with position 0 is a prefix test. The details ending in "eth1: " are followed by
        // further text that the table leaves open.
        EXPECT_EQ(check.detail.rfind(test.detail, 0), 0U) << check.detail;
        EXPECT_EQ(check.hint.rfind(test.hint, 0), 0U) << check.hint;
        // The prefix test above accepts any hint when the expected one is empty, so whether a hint
        // exists is compared separately.
        EXPECT_EQ(check.hint.empty(), test.hint.empty()) << check.hint;
    }
}

// The tally holds valid announcements first, then invalid datagrams. A single window without a
// valid announcement gives a WARN, not a FAIL, because silence alone does not prove that this PC
// is set up wrongly.
TEST(CtlDoctor, ListenVerdicts) {
    const Check heard = listen_check("eth1", InterfaceTally{12, 0}, 2, 1000);
    // A passing check has no hint, so its text ends after the detail without the "Hint:" part.
    EXPECT_EQ(check_text(heard),
              "PASS  listen on eth1: 12 announcement(s) from 2 device(s), 0 invalid datagram(s) in 1000 ms");
    // Garbage outweighs silence: something else is on the port.
    const Check garbage = listen_check("eth1", InterfaceTally{0, 3}, 0, 1000);
    EXPECT_EQ(garbage.status, CheckStatus::warn);
    EXPECT_NE(garbage.hint.find("tshark -i eth1 udp port 50002"), std::string::npos) << garbage.hint;
    const Check silent = listen_check("eth2", InterfaceTally{}, 0, 1000);
    EXPECT_EQ(silent.status, CheckStatus::warn);
    EXPECT_EQ(silent.hint.rfind("nothing heard", 0), 0U) << silent.hint;
}

TEST(CtlDoctor, RecordOkOnlyWithoutAFail) {
    const Check interface {
        "interface", "eth1", CheckStatus::pass, "up, 198.51.100.1/255.255.255.0", {}
    };
    // A WARN, used below to show that a warning leaves "ok" true, while the same warning next to a
    // FAIL does not.
    const Check silent = listen_check("eth1", InterfaceTally{}, 0, 1000);
    EXPECT_EQ(
        sampled(doctor_json({interface})).dump(),
        R"({"type":"doctor","schema":1,"checks":[{"check":"interface","interface":"eth1","status":"PASS",)"
        R"("detail":"up, 198.51.100.1/255.255.255.0","hint":null}],"ok":true})");
    EXPECT_EQ(sampled(doctor_json({interface, silent}))["ok"], true);
    // A check that belongs to no single interface leaves that field empty, and the record then
    // writes null for it. An empty hint is treated the same way, as the first record shows.
    const Check none{"interfaces", {}, CheckStatus::fail, "no IPv4 interface is up", "connect this PC"};
    const auto failed = sampled(doctor_json({none, silent}));
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["checks"][0].dump(),
              R"({"check":"interfaces","interface":null,"status":"FAIL","detail":"no IPv4 interface is up",)"
              R"("hint":"connect this PC"})");
    // No checks still give an array, so a reader can loop over it without testing for null.
    EXPECT_EQ(sampled(doctor_json({}))["checks"].dump(), "[]");
}

// Port 50002 held by a devipctl that shares it (a reuse bind succeeds) is
// INFO and keeps the record ok; held alone it stays a FAIL.
TEST(CtlDoctor, ASharedAnnouncementPortIsInfo) {
    // The plain bind has still failed with address_in_use; the final true says that a bind with
    // address reuse worked. That flag alone separates INFO here from the FAIL at the end of this
    // test.
    const Check shared = port_check(50002, "eth1", asio::error::address_in_use, {{4242, "devipctl"}}, true);
    EXPECT_EQ(shared.status, CheckStatus::info);
    EXPECT_EQ(check_text(shared),
              "INFO  port 50002 on eth1: shared with devipctl (pid 4242) (serve or watch): devipctl hears it "
              "too, devip cannot bind it meanwhile. Hint: end that devipctl before running devip");
    EXPECT_EQ(sampled(doctor_json({shared}))["ok"], true);
    EXPECT_EQ(sampled(doctor_json({shared}))["checks"][0]["status"], "INFO");
    EXPECT_EQ(port_check(50002, "eth1", asio::error::address_in_use, {}, false).status, CheckStatus::fail);
}

// The link under each interface: no carrier FAILs; a link switched off is listed.
TEST(CtlDoctor, LinkVerdicts) {
    const LocalInterface eth1{"eth1", "198.51.100.1", {255, 255, 255, 0}};
    platform::LinkState link;
    link.name = "eth1";
    link.up = true;
    link.carrier = true;
    EXPECT_EQ(check_text(interface_check(eth1, &link)),
              "PASS  interface on eth1: up, 198.51.100.1/255.255.255.0");
    // Without any link state for the interface the check falls back to its address and passes.
    EXPECT_EQ(interface_check(eth1, nullptr).status, CheckStatus::pass);
    link.carrier = false;
    // The interface still has its address and is up, so only the carrier flag turns the verdict
    // from PASS to FAIL.
    const Check no_carrier = interface_check(eth1, &link);
    EXPECT_EQ(no_carrier.status, CheckStatus::fail);
    EXPECT_EQ(no_carrier.detail, "up, 198.51.100.1/255.255.255.0, but the link is down: no carrier");
    EXPECT_EQ(no_carrier.hint.rfind("plug the cable in", 0), 0U) << no_carrier.hint;
    link.known = false;  // Windows cannot tell
    // The carrier is still false here: an unknown link state must outrank it, or a system that
    // cannot report carriers would fail on every interface.
    EXPECT_EQ(interface_check(eth1, &link).status, CheckStatus::pass);

    platform::LinkState off;
    off.name = "eth3";
    // Address and mask of the switched-off link. The detail names only the address, so that a user
    // can recognise the interface that the devices may be on.
    off.addresses.push_back(
        {asio::ip::make_address_v4("203.0.113.1"), asio::ip::make_address_v4("255.255.255.128")});
    Check down;
    // True means that the link is worth listing and that the check was filled in. The later calls
    // that return false are judged by their result alone.
    ASSERT_TRUE(down_link_check(off, down));
    EXPECT_EQ(check_text(down),
              "INFO  interface on eth3: administratively down, holds 203.0.113.1. Hint: ip link set eth3 up, "
              "if the devices are on it");
    off.up = true;
    EXPECT_FALSE(down_link_check(off, down));
    off.up = false;
    // The link is down again at this point, so being a loopback is the only thing that keeps it
    // off the list.
    off.loopback = true;
    EXPECT_FALSE(down_link_check(off, down));
}

// A link without a carrier that no listed interface stands on (Windows lists only adapters with a link).
TEST(CtlDoctor, AnUnlinkedAdapterIsListedByItsName) {
    platform::LinkState link;
    link.name = "Ethernet 2";
    link.up = true;
    Check check;
    // The empty list stands for no usable interface on this adapter, which leaves this check as
    // the only place where it would be mentioned. The carrier was not set and counts as absent.
    ASSERT_TRUE(unlinked_check(link, {}, check));
    EXPECT_EQ(check_text(check),
              "INFO  interface on Ethernet 2: no link: no cable, or the far end is off. Hint: plug the cable "
              "in, if "
              "the devices are on Ethernet 2");
    // Names are what ties an adapter to a listed interface. With a match this check steps back, so
    // one adapter does not get two verdicts.
    EXPECT_FALSE(unlinked_check(link, {{"Ethernet 2", "198.51.100.1", {255, 255, 255, 0}}}, check))
        << "listed: interface_check judges it";
    link.carrier = true;
    EXPECT_FALSE(unlinked_check(link, {}, check));
}

// Builds the answer of a system that has network categories and could read them, for one adapter.
// Its name must equal the interface name passed to firewall_checks, since the category is looked
// up by that name.
platform::NetworkCategories categories_of(platform::NetworkCategory ethernet) {
    platform::NetworkCategories categories;
    categories.applies = true;
    categories.known = true;
    categories.interfaces = {{"Ethernet", ethernet}};
    return categories;
}

std::string checks_text(const std::vector<Check>& checks) {
    std::string text;
    for (const auto& check : checks) {
        text += check_text(check) + "\n";
    }
    return text;
}

// The firewall's checks: what each profile is, each port's rule, each interface's category.
TEST(CtlDoctor, FirewallAndCategoryVerdicts) {
    // The name matches the one in categories_of. With this single interface the result has four
    // checks in a fixed order: firewall, rule for 50002, rule for 50003, category. The indexes 1
    // and 3 used further down depend on that.
    const std::vector<LocalInterface> ethernet{{"Ethernet", "198.51.100.1", {255, 255, 255, 0}}};
    const std::string command = firewall_rule_command(R"(C:\devip\devipctl.exe)");
    EXPECT_EQ(command, R"(netsh advfirewall firewall add rule name="devip" dir=in action=allow protocol=UDP )"
                       R"(localport=50002,50003 program="C:\devip\devipctl.exe")");

    // Public, on, no rule: the announcements are dropped. FAIL, with both remedies.
    const auto blocked = firewall_checks(firewall_on_for_public(),
                                         categories_of(platform::NetworkCategory::public_network), ethernet);
    // The two missing rules are only WARNs; the FAIL comes from the category check, which puts
    // both facts together: the network is Public and the firewall lets no announcement through
    // there. That one FAIL makes the record's "ok" false.
    EXPECT_EQ(
        checks_text(blocked),
        "PASS  firewall: off for domain, on for private, on for public (active)\n"
        "WARN  firewall rule 50002: inbound UDP 50002 for C:\\devip\\devipctl.exe: no rule lets it in "
        "(public). Hint: in an administrator's console: " +
            command +
            "\n"
            "WARN  firewall rule 50003: inbound UDP 50003 for C:\\devip\\devipctl.exe: no rule lets it in "
            "(public). Hint: in an administrator's console: " +
            command +
            "\n"
            "FAIL  network category on Ethernet: Public, and the firewall drops the devices' announcements "
            "there. Hint: in an administrator's console: " +
            command + "; or make the network Private: Settings > Network & Internet > Ethernet > Private\n");

    EXPECT_EQ(sampled(doctor_json(blocked))["ok"], false);

    // The rule in place: every check passes.
    auto allowed = firewall_on_for_public();
    // Protocol 17 is UDP, and one rule covers both ports through its list "50002,50003". It names
    // the same program and the public profile, the active one here.
    allowed.rules = {{"devip", true, true, 17, "50002,50003", allowed.program, platform::PROFILE_PUBLIC}};
    for (const auto& check :
         firewall_checks(allowed, categories_of(platform::NetworkCategory::public_network), ethernet)) {
        EXPECT_EQ(check.status, CheckStatus::pass) << check_text(check);
    }
    // A block rule for the program is a FAIL that names it.
    auto refused = allowed;
    // The allow rule is still in the list, so this shows that a block rule wins over it. It also
    // shows that a rule with no program and the port "*" applies to devipctl.
    refused.rules.push_back({"stop udp", true, false, 256, "*", "", platform::PROFILE_PUBLIC});
    const auto refusal =
        firewall_checks(refused, categories_of(platform::NetworkCategory::private_network), ethernet);
    // Fatal, because refusal[1] and refusal[3] are read next. The rule check follows the active
    // public profile and fails, while the category check passes on its own because this network is
    // Private.
    ASSERT_EQ(refusal.size(), 4U);
    EXPECT_EQ(refusal[1].status, CheckStatus::fail);
    EXPECT_NE(refusal[1].detail.find("blocked by rule \"stop udp\" (public)"), std::string::npos);
    EXPECT_EQ(check_text(refusal[3]), "PASS  network category on Ethernet: Private");

    // Off in the active profile: nothing to allow.
    auto off = firewall_on_for_public();
    // The profiles are in the order domain, private, public, so index 2 is the active one. With it
    // off, the rule checks pass without any rule, and a Public network passes too.
    off.profiles[2].enabled = false;
    const auto open =
        firewall_checks(off, categories_of(platform::NetworkCategory::public_network), ethernet);
    EXPECT_EQ(open[1].status, CheckStatus::pass);
    EXPECT_EQ(open[3].status, CheckStatus::pass) << check_text(open[3]);

    // What COM did not tell is said, never guessed; a Public network is then a WARN.
    platform::FirewallState unknown;
    // The system has a firewall, but its state was not read. This must stay apart from the default
    // state at the end of the test, where the firewall checks do not apply at all.
    unknown.applies = true;
    unknown.program = R"(C:\devip\devipctl.exe)";
    unknown.error = "Windows Firewall did not answer (COM error 0x80040154)";
    platform::NetworkCategories unlisted = categories_of(platform::NetworkCategory::public_network);
    unlisted.interfaces.clear();
    // Without a known state there are no checks per port, since a verdict on rules would be a
    // guess: one line for the firewall, one for the interface. The category list was read but has
    // no entry for Ethernet, which gives "cannot tell".
    EXPECT_EQ(
        checks_text(firewall_checks(unknown, unlisted, ethernet)),
        "INFO  firewall: cannot tell whether it is on: Windows Firewall did not answer (COM error "
        "0x80040154). Hint: should devices stay unheard, in an administrator's console: " +
            command +
            "\n"
            "INFO  network category on Ethernet: cannot tell: the network list names no network on it\n");
    const auto maybe =
        firewall_checks(unknown, categories_of(platform::NetworkCategory::public_network), ethernet);
    // The same Public network was a FAIL above, where the firewall was known to drop the
    // announcements. Here that is only possible, so it stays a WARN.
    EXPECT_EQ(maybe.back().status, CheckStatus::warn) << check_text(maybe.back());

    // Linux: one INFO.
    const auto linux_checks = firewall_checks({}, {}, ethernet);
    ASSERT_EQ(linux_checks.size(), 1U);
    EXPECT_EQ(linux_checks[0].status, CheckStatus::info);
    EXPECT_EQ(linux_checks[0].detail.rfind("not applicable", 0), 0U);
}

TEST(CtlDoctor, ConflictsAreWarnings) {
    // Takes the conflicts already found for one device and turns them into a single check. The
    // detail lists their names in the order given, and the hint explains each one as "name:
    // meaning", separated by semicolons.
    const Check check = conflict_check("eth1", {0xa2, {198, 18, 0, 11}, {255, 254, 0, 0}, 0, 1},
                                       {Conflict::duplicate_ip, Conflict::no_local_subnet});
    EXPECT_EQ(check.status, CheckStatus::warn);
    EXPECT_EQ(check.detail, "a2 at 198.18.0.11: duplicate_ip, no_local_subnet");
    EXPECT_EQ(
        check.hint.rfind("duplicate_ip: another device announces the same IP address; no_local_subnet: ", 0),
        0U)
        << check.hint;
}

}  // namespace
}  // namespace devip::ctl
