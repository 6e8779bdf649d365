// devipctl's output shapes: the JSON a script reads (exact, in field order),
// the result codes in words, the one-line text of a change, and the log line.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "ctl/core/advice.hpp"
#include "ctl/core/order_log.hpp"
#include "ctl/core/plan_report.hpp"
#include "ctl/core/report.hpp"
#include "ctl/core/vocabulary.hpp"
#include "discovery/announcement.hpp"
#include "support/json_samples.hpp"

namespace devip::ctl {
namespace {

using devip::testing::sampled;

// This PC: eth1 up on 198.51.100.1/24 (and 198.18.0.1/24), eth2 down on 203.0.113.1/25.
const std::vector<HostAddress> HOST = {{{198, 51, 100, 1}, {255, 255, 255, 0}, "eth1", true},
                                       {{198, 18, 0, 1}, {255, 255, 255, 0}, "eth1", true},
                                       {{203, 0, 113, 1}, {255, 255, 255, 128}, "eth2", false}};

TEST(CtlReport, ListJsonShape) {
    const std::vector<LocalInterface> interfaces = {{"eth1", "198.51.100.1", {255, 255, 255, 0}},
                                                    {"eth2", "203.0.113.1", {255, 255, 255, 128}}};
    Hearing hearing;
    // One tally per entry of interfaces, in the same order; the second argument of merge_datagram
    // below is that index, so the tallies are sized before the first merge.
    hearing.tallies.resize(2);
    const auto datagram =
        build_announcement({make_device_record(0xfedcba9876543210ULL, {198, 18, 0, 11}, {255, 255, 255, 0})});
    merge_datagram(hearing, 0, datagram.data(), datagram.size());
    // Three bytes of the same datagram are too few to parse: eth2 counts one invalid and no
    // announcement, and the device stays listed once, under eth1.
    merge_datagram(hearing, 1, datagram.data(), 3);
    hearing.elapsed_ms = 2001;
    // Set by hand and kept apart from the invalid tallies: the record shows dropped 3 beside a
    // single invalid datagram.
    hearing.dropped = 3;
    EXPECT_EQ(
        sampled(list_json(hearing, interfaces, HOST)).dump(),
        R"({"type":"device_list","schema":1,"devices":[{"uid":"fedcba9876543210","ip":"198.18.0.11","mask":"255.255.255.0",)"
        R"("interface":"eth1","local_ip":"198.51.100.1","local_mask":"255.255.255.0","conflicts":[]}],)"
        R"("interfaces":[{"name":"eth1","address":"198.51.100.1","announcements":1,"invalid":0},)"
        R"({"name":"eth2","address":"203.0.113.1","announcements":0,"invalid":1}],"elapsed_ms":2001,"dropped":3})");
    // The last argument asks for the header row. A column is as wide as its widest cell, header
    // included, plus two spaces, so INTERFACE sets the width here and eth1 is padded to nine
    // characters; the last column has no padding.
    EXPECT_EQ(list_text(hearing, interfaces, HOST, true),
              "UID               IP           MASK           INTERFACE  LOCAL\n"
              "fedcba9876543210  198.18.0.11  255.255.255.0  eth1       198.51.100.1/255.255.255.0\n");
    // A hearing with no interfaces and no devices still yields every key, with empty arrays rather
    // than null, so a script can loop over them unconditionally.
    EXPECT_EQ(sampled(list_json(Hearing{}, {}, {})).dump(),
              R"({"type":"device_list","schema":1,"devices":[],"interfaces":[],"elapsed_ms":0,"dropped":0})");
}

// Each device's conflicts among the others and this PC, in JSON and as the
// text's mark after the row with one explaining line per kind at the end.
TEST(CtlReport, ConflictsInTheList) {
    const std::vector<LocalInterface> interfaces = {{"eth1", "198.51.100.1", {255, 255, 255, 0}}};
    Hearing hearing;
    hearing.tallies.resize(1);
    const auto datagram = build_announcement({
        make_device_record(0xa1, {198, 18, 0, 11}, {255, 255, 255, 0}),   // fine
        make_device_record(0xa2, {198, 51, 100, 7}, {255, 255, 255, 0}),  // shares .7 with a3
        make_device_record(0xa3, {198, 51, 100, 7}, {255, 255, 255, 0}),
        make_device_record(0xa4, {198, 51, 100, 1}, {255, 255, 255, 0}),   // the PC's own
        make_device_record(0xa5, {203, 0, 113, 5}, {255, 255, 255, 128}),  // only a down link's subnet
    });
    // An assertion that ends the test, since everything below reads the five devices this merge
    // adds.
    ASSERT_TRUE(merge_datagram(hearing, 0, datagram.data(), datagram.size()));
    const auto list = list_json(hearing, interfaces, HOST);
    // Keyed by UID so that this check does not depend on the order of the rows; the text check
    // below pins that order.
    std::map<std::string, std::string> conflicts;
    for (const auto& device : list["devices"]) {
        conflicts[device["uid"]] = device["conflicts"].dump();
    }
    EXPECT_EQ(conflicts, (std::map<std::string, std::string>{{"a1", "[]"},
                                                             {"a2", R"(["duplicate_ip"])"},
                                                             {"a3", R"(["duplicate_ip"])"},
                                                             {"a4", R"(["local_address"])"},
                                                             {"a5", R"(["no_local_subnet"])"}}));
    EXPECT_EQ(list_text(hearing, interfaces, HOST, false),
              "a1  198.18.0.11   255.255.255.0    eth1  198.51.100.1/255.255.255.0\n"
              "a4  198.51.100.1  255.255.255.0    eth1  198.51.100.1/255.255.255.0  ! local_address\n"
              "a2  198.51.100.7  255.255.255.0    eth1  198.51.100.1/255.255.255.0  ! duplicate_ip\n"
              "a3  198.51.100.7  255.255.255.0    eth1  198.51.100.1/255.255.255.0  ! duplicate_ip\n"
              "a5  203.0.113.5   255.255.255.128  eth1  198.51.100.1/255.255.255.0  ! no_local_subnet\n"
              "! duplicate_ip: another device announces the same IP address\n"
              "! local_address: the device's IP address is one of this PC's own\n"
              "! no_local_subnet: no interface of this PC shares the device's subnet; devipctl's orders "
              "still reach it, ordinary IP traffic does not (set-ip can move it)\n");
    // Several at once, in a fixed order.
    EXPECT_EQ(
        conflicts_mark(device_conflicts(0xb1, {198, 51, 100, 1}, {{0xb2, {198, 51, 100, 1}, {}, 0, 0}}, {})),
        "! duplicate_ip,no_local_subnet");
}

// The index that long lists ask must judge duplicate_ip as the walk does.
TEST(CtlConflicts, TheAddressIndexAgreesWithTheWalk) {
    // a2 and a3 share .2, while a4 holds the address that host gives to this PC, so the cases can
    // meet a duplicate, a lone holder and a local address.
    const std::vector<HeardDevice> devices = {{0xa1, {198, 18, 0, 1}, {}, 0, 0},
                                              {0xa2, {198, 18, 0, 2}, {}, 0, 0},
                                              {0xa3, {198, 18, 0, 2}, {}, 0, 0},
                                              {0xa4, {198, 18, 0, 4}, {}, 0, 0}};
    const std::vector<HostAddress> host = {{{198, 18, 0, 4}, {255, 255, 255, 0}, "eth1", true}};
    // Built once from the heard devices and then asked for every case, in place of walking the
    // devices again for each address.
    const AddressIndex index = index_addresses(devices);
    const struct {
        std::uint64_t uid;
        Ipv4Bytes address;
    } cases[] = {
        {0xa1, {198, 18, 0, 1}},  // alone on its address
        {0xa2, {198, 18, 0, 2}},  // shares it, first holder
        {0xa3, {198, 18, 0, 2}},  // shares it, second holder
        {0xa9, {198, 18, 0, 1}},  // a UID not heard asks for a held address
        {0xa1, {198, 18, 0, 9}},  // an address nobody holds
        {0xa4, {198, 18, 0, 4}},  // this PC's own
        {0xa4, {203, 0, 113, 4}},
    };
    for (const auto& each : cases) {
        // The two overloads differ in their third argument, the index or the device list. The walk
        // serves as the reference, so this pins agreement and not the names themselves. The hard
        // part is leaving out the asker's own entry: a1 asking for .1 meets only itself, while a9
        // asking for .1 meets a1, another device.
        EXPECT_EQ(conflict_names(device_conflicts(each.uid, each.address, index, host)),
                  conflict_names(device_conflicts(each.uid, each.address, devices, host)))
            << std::hex << each.uid << " " << format_ipv4(each.address);
    }
}

// Builds the end of one order from its four deciding facts. A local address is filled in just for
// a delivered order, so a report of one that never left names none; the other fields keep their
// defaults.
CommandReport report(int result, bool delivered, bool replied, std::int8_t status) {
    CommandReport made;
    made.result = result;
    made.delivered = delivered;
    made.replied = replied;
    made.status = status;
    made.local_address = delivered ? "198.51.100.1" : "";
    return made;
}

ChangeOutcome verified_set_ip() {
    ChangeOutcome change;
    change.change.uid = 0xfedcba9876543210ULL;
    change.change.has_address = true;
    change.change.address = {198, 18, 5, 5};
    change.change.mask = {255, 255, 0, 0};
    change.outcome = Outcome::done;
    change.before_known = true;
    change.before_address = {198, 18, 0, 11};
    change.before_mask = {255, 255, 255, 0};
    change.interface = "eth1";
    change.local_ip = "198.51.100.1";
    // The order keeps a report and a verdict of its own beside those of the whole change. A change
    // of several orders can then log a different verdict for each, as LogLineShape shows.
    change.orders.push_back({Action::set_ip, report(0, true, true, 0), Verified::yes});
    change.verified = Verified::yes;
    change.verify_ms = 450;
    // The window is the longest wait for the announcement and verify_ms the time it took. The text
    // gives the second on success, 0.5 s, and the first on failure, 10.0 s.
    change.verify_window_ms = 10000;
    change.elapsed_ms = 1234;
    return change;
}

TEST(CtlReport, ChangeJsonAndTextShapes) {
    // This one object is carried through the endings below, so each step starts from the fields
    // the step before it left. Moving or removing a step changes what the later ones test.
    ChangeOutcome change = verified_set_ip();
    EXPECT_EQ(
        sampled(change_json(change)).dump(),
        R"({"type":"change","schema":1,"uid":"fedcba9876543210","action":"set-ip",)"
        R"("before":{"ip":"198.18.0.11","mask":"255.255.255.0"},"after":{"ip":"198.18.5.5","mask":"255.255.0.0"},)"
        R"("interface":"eth1","local_ip":"198.51.100.1","result":0,"reason":"done","outcome":"done","ok":true,)"
        R"("verified":true,"reply_lost":false,"verify_ms":450,"elapsed_ms":1234,"log_failed":false})");
    // One duration format: 450 ms reads 0.5 s everywhere.
    EXPECT_EQ(change_text(change),
              "fedcba9876543210: set-ip 198.18.0.11/255.255.255.0 -> 198.18.5.5/255.255.0.0: done, verified "
              "in 0.5 s");
    // Applied, but its log line was lost: the record says so beside its outcome.
    change.log_failed = true;
    const auto unlogged = sampled(change_json(change));
    EXPECT_EQ(unlogged["log_failed"], true);
    EXPECT_EQ(unlogged["outcome"], "done");
    EXPECT_EQ(change_text(change),
              "fedcba9876543210: set-ip 198.18.0.11/255.255.255.0 -> 198.18.5.5/255.255.0.0: done, verified "
              "in 0.5 s (its --log line could not be written)");
    // Put back before the next ending, whose expected text has no note about the log.
    change.log_failed = false;

    change.outcome = Outcome::not_verified;
    change.verified = Verified::no;
    // The device confirmed the order and the result is still 0, yet the change is not ok: success
    // follows the outcome, not the result code.
    EXPECT_FALSE(outcome_ok(change));
    const auto unverified = sampled(change_json(change));
    EXPECT_EQ(unverified["verified"], false);
    EXPECT_EQ(unverified["outcome"], "not_verified");
    EXPECT_EQ(change_text(change),
              "fedcba9876543210: set-ip 198.18.0.11/255.255.255.0 -> 198.18.5.5/255.255.0.0: "
              "confirmed, but not verified: the device did not announce "
              "198.18.5.5/255.255.0.0 within 10.0 s");

    // The reply lost, the change seen: done, and said so.
    change.orders.back().report = report(10076, true, false, 0);
    change.outcome = Outcome::done;
    change.verified = Verified::yes;
    // The change has a result field of its own besides the one in its order's report, so both are
    // set to keep the two in step.
    change.result = 10076;
    change.reply_lost = true;
    const auto reply_lost = sampled(change_json(change));
    // The reverse of the case above: the result is nonzero, but the new address was announced,
    // which proves that the order took effect. A script should therefore read ok and not compare
    // result with 0.
    EXPECT_EQ(reply_lost["ok"], true);
    EXPECT_EQ(reply_lost["result"], 10076);
    EXPECT_EQ(reply_lost["reply_lost"], true);
    EXPECT_EQ(change_text(change),
              "fedcba9876543210: set-ip 198.18.0.11/255.255.255.0 -> 198.18.5.5/255.255.0.0: done, verified "
              "in 0.5 s (the reply was lost; the announcement shows the change)");
    // ...and not seen: no answer.
    change.outcome = Outcome::no_answer;
    // The report stays as it was, delivered without a reply; only the missing announcement turns
    // the same 10076 from done into a failure. The text joins both facts, the report's words and
    // the window waited.
    change.verified = Verified::no;
    EXPECT_EQ(sampled(change_json(change))["ok"], false);
    EXPECT_EQ(
        change_text(change),
        "fedcba9876543210: set-ip 198.18.0.11/255.255.255.0 -> 198.18.5.5/255.255.0.0: failed: no reply "
        "after the order was taken (10076), and the device did not announce 198.18.5.5/255.255.0.0 within "
        "10.0 s");

    change.orders.back().report = report(10066, true, true, 3);
    change.outcome = Outcome::refused;
    // After a refusal there is no change to look for, so the verdict is not_applicable rather than
    // no, and the text gives no verification window.
    change.verified = Verified::not_applicable;
    change.result = 10066;
    EXPECT_EQ(change_text(change),
              "fedcba9876543210: set-ip 198.18.0.11/255.255.255.0 -> 198.18.5.5/255.255.0.0: "
              "failed: device answered status 3 (10066)");
    EXPECT_EQ(sampled(change_json(change))["ok"], false);

    // DHCP on by UID without a scan: nothing before, nothing after, nothing to verify.
    ChangeOutcome dhcp_on;
    // A short UID is written without leading zeros, as 12. No order, interface or earlier address
    // is set either, and the record shows these gaps as null while verify_ms is null too, not 0,
    // because nothing was verified.
    dhcp_on.change.uid = 0x12;
    dhcp_on.change.dhcp = DhcpWish::on;
    dhcp_on.outcome = Outcome::done;
    EXPECT_EQ(sampled(change_json(dhcp_on)).dump(),
              R"({"type":"change","schema":1,"uid":"12","action":"dhcp-on","before":null,"after":null,)"
              R"("interface":null,"local_ip":null,"result":0,"reason":"done","outcome":"done","ok":true,)"
              R"("verified":null,"reply_lost":false,"verify_ms":null,"elapsed_ms":0,"log_failed":false})");
    EXPECT_EQ(change_text(dhcp_on), "12: dhcp-on: done (not visible in announcements)");

    // A root IP reads as what it is: the device stays where it is.
    ChangeOutcome root = verified_set_ip();
    // With the address wish off and the root wish on, the action becomes set-root-ip. The other
    // baseline fields stay, among them the earlier address, which the text needs to say where the
    // device stays.
    root.change.has_address = false;
    root.change.has_root = true;
    root.change.root_address = {198, 51, 100, 200};
    root.change.root_mask = {255, 255, 255, 0};
    root.verified = Verified::not_applicable;
    const auto record = sampled(change_json(root));
    EXPECT_EQ(record["action"], "set-root-ip");
    EXPECT_EQ(record["root_ip"], "198.51.100.200");
    EXPECT_EQ(record["root_mask"], "255.255.255.0");
    // In the change record a root IP repeats the earlier address as the later one. The log line of
    // a root order differs: its after is null.
    EXPECT_EQ(record["after"], record["before"]);
    EXPECT_EQ(change_text(root),
              "fedcba9876543210: set-root-ip: root IP -> 198.51.100.200/255.255.255.0; the device stays at "
              "198.18.0.11/255.255.255.0: done (not visible in announcements)");
}

// --dry-run: the head of the change, the orders in the order they would go
// out, whether the device already shows the address, and nothing of an end.
TEST(CtlReport, ChangePlanShapes) {
    ChangeOutcome plan = verified_set_ip();
    plan.change.dhcp = DhcpWish::off;
    // Emptied to show that the planned orders come from the wishes in change and not from orders
    // already made. With DHCP off and a new address wished, the plan lists dhcp-off and then
    // set-ip, and the action is named after the first of them.
    plan.orders.clear();
    plan.outcome = Outcome::not_started;
    EXPECT_EQ(
        sampled(change_plan_json(plan)).dump(),
        R"({"type":"change_plan","schema":1,"uid":"fedcba9876543210","action":"dhcp-off",)"
        R"("before":{"ip":"198.18.0.11","mask":"255.255.255.0"},"after":{"ip":"198.18.5.5","mask":"255.255.0.0"},)"
        R"("orders":["dhcp-off","set-ip"],"announced":false,"interface":"eth1","local_ip":"198.51.100.1"})");
    EXPECT_EQ(change_plan_text(plan),
              "fedcba9876543210: dhcp-off 198.18.0.11/255.255.255.0 -> 198.18.5.5/255.255.0.0 on eth1: "
              "would send dhcp-off, set-ip; nothing sent");

    // The same address and mask: announced, yet the orders are what the command sends.
    plan.change.dhcp = DhcpWish::keep;
    plan.before_address = plan.change.address;
    plan.before_mask = plan.change.mask;
    EXPECT_EQ(sampled(change_plan_json(plan))["announced"], true);
    EXPECT_EQ(change_plan_text(plan),
              "fedcba9876543210: set-ip 198.18.5.5/255.255.0.0 -> 198.18.5.5/255.255.0.0 (already announced) "
              "on eth1: would send set-ip; nothing sent");
    // Only the address differs from the announcement, or only the mask.
    plan.before_mask = {255, 255, 255, 0};
    EXPECT_EQ(sampled(change_plan_json(plan))["announced"], false);

    // Nothing to compare: a root IP, and a change without a scan.
    ChangeOutcome root = verified_set_ip();
    root.change.has_address = false;
    root.change.has_root = true;
    root.change.root_address = {198, 51, 100, 200};
    root.change.root_mask = {255, 255, 255, 0};
    const auto root_plan = sampled(change_plan_json(root));
    // The field has three values: true or false when there is an announced address to compare with
    // the wished one, and null when there is nothing to compare. A script must not read null as
    // false.
    EXPECT_EQ(root_plan["announced"], nullptr);
    EXPECT_EQ(root_plan["root_ip"], "198.51.100.200");
    EXPECT_EQ(root_plan["orders"], nlohmann::ordered_json::array({"set-root-ip"}));
    // before_known and interface keep their defaults. The text then says that the device was not
    // scanned and that the order would go out through every interface, instead of naming one.
    ChangeOutcome unscanned;
    unscanned.change.uid = 0x12;
    unscanned.change.has_address = true;
    unscanned.change.address = {198, 18, 5, 5};
    unscanned.change.mask = {255, 255, 0, 0};
    EXPECT_EQ(sampled(change_plan_json(unscanned))["announced"], nullptr);
    EXPECT_EQ(
        change_plan_text(unscanned),
        "12: set-ip (not scanned) -> 198.18.5.5/255.255.0.0 through every interface: would send set-ip; "
        "nothing sent");
}

TEST(CtlReport, ResultsInWordsFromTheReport) {
    // Carries the same 10065 as an order without an answer. The local failure and the system's
    // error are what make the words name the port instead of the device.
    CommandReport held = report(10065, false, false, 0);
    held.local_failure = LocalFailure::port_held;
    held.os_error = std::make_error_code(std::errc::address_in_use);
    // The code alone does not choose the words: 10065 stands here for no answer, for status 1, for
    // status 2 and for a held port. A status counts when the device replied. The cases -1 and -128
    // check that the 8-bit status is printed as a signed number, since streaming an std::int8_t
    // directly would print a character. The message for the held port is taken from the error
    // itself because its wording differs between platforms.
    const std::pair<CommandReport, std::string> cases[] = {
        {report(0, true, true, 0), "done"},
        {report(10065, false, false, 0), "no answer from the device (10065)"},
        {report(10065, true, true, 1), "device answered status 1 (10065)"},
        {report(10065, true, true, 2), "device answered status 2 (10065)"},
        {report(10076, true, false, 0), "no reply after the order was taken (10076)"},
        {report(10066, true, true, 3), "device answered status 3 (10066)"},
        {report(10071, true, true, 8), "device answered status 8 (10071)"},
        {report(10071, true, true, -1), "device answered status -1 (10071)"},
        {report(10198, true, true, -128), "device answered status -128 (10198)"},
        {held, "port 50003 is held by another program: " + held.os_error.message() + " (10065)"},
    };
    for (const auto& [made, words] : cases) {
        EXPECT_EQ(describe_report(made), words) << made.result;
    }
}

// A change that ended before any order went out says why, never "done".
TEST(CtlReport, AnOutcomeWithoutAnOrderSaysWhy) {
    // These changes have no orders and a result still at its default of 0, the same code that
    // reads as done elsewhere, so the words must come from the outcome.
    const std::pair<Outcome, const char*> cases[] = {
        {Outcome::not_found, "device not heard; nothing sent"},
        {Outcome::not_started, "not started"},
        {Outcome::unchanged, "unchanged; nothing sent"},
    };
    for (const auto& [outcome, words] : cases) {
        ChangeOutcome change;
        change.change.uid = 0x12;
        change.outcome = outcome;
        EXPECT_EQ(describe_outcome(change), words);
        // The record's reason and the text shown to people are the same words, so they cannot
        // drift apart.
        EXPECT_EQ(sampled(change_json(change))["reason"], words);
    }
}

TEST(CtlReport, LogLineShape) {
    ChangeOutcome change = verified_set_ip();
    // The id pairs the two log lines of one order: the line written before sending and the line
    // written at its end carry the same one.
    change.orders[0].order_id = "0123456789abcdef-1";
    // Before the order goes out, its local address is the change's route.
    const std::string sending =
        sampled(sending_json(change, Action::set_ip, "0123456789abcdef-1", "2024-05-01T12:34:56.700Z"))
            .dump();
    // The line before sending has its own type and phase and neither result nor verified, as
    // nothing is known yet. The time is passed in, which lets the whole line be compared exactly.
    EXPECT_EQ(sending,
              R"({"type":"order_sending","schema":1,"time":"2024-05-01T12:34:56.700Z","phase":"sending",)"
              R"("order_id":"0123456789abcdef-1","uid":"fedcba9876543210",)"
              R"("action":"set-ip","before":{"ip":"198.18.0.11","mask":"255.255.255.0"},)"
              R"("after":{"ip":"198.18.5.5","mask":"255.255.0.0"},"interface":"eth1",)"
              R"("local_ip":"198.51.100.1"})");
    const std::string line = sampled(log_json(change, change.orders[0], "2024-05-01T12:34:56.789Z")).dump();
    EXPECT_EQ(line, R"({"type":"order","schema":1,"time":"2024-05-01T12:34:56.789Z","phase":"done",)"
                    R"("order_id":"0123456789abcdef-1","uid":"fedcba9876543210",)"
                    R"("action":"set-ip","before":{"ip":"198.18.0.11","mask":"255.255.255.0"},)"
                    R"("after":{"ip":"198.18.5.5","mask":"255.255.0.0"},"interface":"eth1",)"
                    R"("local_ip":"198.51.100.1","result":0,"verified":true})");
    // Only the root order's line carries the root address; it moves nothing.
    ChangeOutcome root = verified_set_ip();
    root.orders[0].order_id = "0123456789abcdef-2";
    // The address wish stays on, so this change has both a set-ip order and a root order, and each
    // line must show just its own part.
    root.change.has_root = true;
    root.change.root_address = {198, 51, 100, 200};
    root.change.root_mask = {255, 255, 255, 0};
    root.orders.push_back(
        {Action::set_root_ip, report(0, true, true, 0), Verified::not_applicable, 0, "0123456789abcdef-3"});
    // The change carries a root address, but the key is absent from the set-ip line altogether,
    // not null.
    EXPECT_FALSE(sampled(log_json(root, root.orders[0], "2024-05-01T12:34:56.790Z")).contains("root_ip"));
    const auto root_line = sampled(log_json(root, root.orders[1], "2024-05-01T12:34:56.791Z"));
    EXPECT_EQ(root_line["action"], "set-root-ip");
    EXPECT_EQ(root_line["root_ip"], "198.51.100.200");
    EXPECT_EQ(root_line["root_mask"], "255.255.255.0");
    EXPECT_TRUE(root_line["after"].is_null());
    // The change as a whole is verified, yet this line says null, because the verdict is read from
    // the order being logged.
    EXPECT_TRUE(root_line["verified"].is_null());
    // Checks the shape and not the moment: UTC with exactly three digits of milliseconds and a
    // closing Z, the same form as the fixed times above.
    EXPECT_TRUE(std::regex_match(utc_now_text(),
                                 std::regex(R"(20\d\d-[01]\d-[0-3]\dT[0-2]\d:[0-5]\d:[0-6]\d\.\d{3}Z)")))
        << utc_now_text();
}

// Every failure class says what to do next, with the facts the run knows;
// success needs nothing, and the record carries each outcome's words.
TEST(CtlVocabulary, EveryFailureSaysWhatToDoNext) {
    const auto record = vocabulary_json();
    for (const auto& entry : OUTCOMES) {
        // Holds in both directions: an outcome with exit status EXIT_OK must have no advice, and
        // any other outcome must have some, an interrupted one included.
        EXPECT_EQ(std::string(entry.advice).empty(), entry.exit_status == EXIT_OK) << entry.name;
        // Uses the enum value as the row number, which works because the outcomes are listed in
        // enum order; the next test checks that for the table.
        EXPECT_EQ(record["outcomes"][static_cast<int>(entry.outcome)]["advice"], entry.advice) << entry.name;
    }
    AdviceFacts heard_on;
    heard_on.interface = "eth1";
    AdviceFacts held;
    held.port = COMMAND_PORT;
    held.holders = "devip (pid 42)";
    AdviceFacts serve_port;
    serve_port.port = 8350;
    serve_port.serve = true;
    AdviceFacts not_heard;
    not_heard.listened = "veth0, veth1";
    not_heard.window_ms = 2000;
    // Starts as a copy of not_heard, so the two differ in the nearest UID alone and the question
    // can be seen to go in front of the usual advice.
    AdviceFacts near_miss = not_heard;
    near_miss.nearest_uid = "a1b2c3d400000003";
    // says is the beginning of the expected advice, not always the whole of it: the near miss
    // stops in the middle of the interface list. Facts left empty fall back to general words, such
    // as the interfaces instead of interface eth1, or to the table's own advice.
    const struct {
        Outcome outcome;
        AdviceFacts facts;
        std::string says;
    } cases[] = {
        {Outcome::no_answer, heard_on,
         "check the cable and interface eth1, then run devipctl doctor; retrying may help"},
        {Outcome::no_answer,
         {},
         "check the cable and the interfaces, then run devipctl doctor; retrying may help"},
        {Outcome::not_verified, heard_on,
         "the device confirmed the order: rescan in a few seconds (devipctl list), or check whether DHCP "
         "moved it"},
        {Outcome::local, held, "end devip (pid 42) holding port 50003 or wait for it, then run it again"},
        {Outcome::local, serve_port,
         "end the program holding port 8350 or wait for it, then run it again; or serve on another port with "
         "--port P (--port 0: one the system picks)"},
        {Outcome::local, {}, OUTCOMES[static_cast<int>(Outcome::local)].advice},
        {Outcome::not_found, not_heard,
         "check the interfaces listened on (veth0, veth1; --interface chooses), and listen longer than 2000 "
         "ms "
         "(--window)"},
        {Outcome::not_found, near_miss,
         "did you mean a1b2c3d400000003? check the interfaces listened on (veth0, "},
        {Outcome::refused, heard_on, OUTCOMES[static_cast<int>(Outcome::refused)].advice},
        {Outcome::done, heard_on, ""},
        {Outcome::unchanged, {}, ""},
    };
    for (const auto& c : cases) {
        const std::string advice = advice_text(c.outcome, c.facts);
        // rfind with position 0 can match only at the start, so this is a prefix test. An empty
        // says would match any advice, which is why the next line also demands that both are empty
        // or neither is.
        EXPECT_EQ(advice.rfind(c.says, 0), 0U) << outcome_name(c.outcome) << ": " << advice;
        EXPECT_EQ(advice.empty(), c.says.empty()) << advice;
    }

    // The UID named is a heard one, one or two characters off; a third is another device.
    std::vector<HeardDevice> heard(2);
    heard[0].uid = 0xa1b2c3d400000003ULL;
    heard[1].uid = 0xfedcba9876543210ULL;
    // Differences are counted digit by digit: ending in 08 instead of 03 is one, 30 or 88 is two,
    // and 888 instead of 003 is three, which is too far and gives an empty string.
    EXPECT_EQ(nearest_uid(0xa1b2c3d400000008ULL, heard), "a1b2c3d400000003");
    EXPECT_EQ(nearest_uid(0xa1b2c3d400000030ULL, heard), "a1b2c3d400000003");  // two digits swapped
    EXPECT_EQ(nearest_uid(0xa1b2c3d400000088ULL, heard), "a1b2c3d400000003");
    EXPECT_EQ(nearest_uid(0xa1b2c3d400000888ULL, heard), "");
    // An exact match gives an empty string as well, so an empty result does not mean that the UID
    // was not heard.
    EXPECT_EQ(nearest_uid(0xa1b2c3d400000003ULL, heard), "");  // heard: not a near miss
    const std::vector<LocalInterface> listened = {{"veth0", "198.18.0.1", {255, 255, 0, 0}, 2}};
    // The facts for a UID not found take the near miss from the same search, so the advice can
    // offer it.
    EXPECT_EQ(not_found_facts(0xa1b2c3d400000008ULL, heard, listened, 3000).nearest_uid, "a1b2c3d400000003");

    // A failed change carries its advice into its record; a done one has none.
    ChangeOutcome change;
    change.change.uid = 0xa1b2c3d400000003ULL;
    change.change.has_address = true;
    change.interface = "eth1";
    change.local_ip = "198.18.0.1";
    change.outcome = Outcome::no_answer;
    change.result = 10065;
    // Fills in the advice from the outcome and the facts the change holds. Its interface is eth1,
    // so the words equal those for heard_on above. It has to run after the outcome is set and
    // before the record is made.
    advise(change);
    EXPECT_EQ(sampled(change_json(change))["advice"], advice_text(Outcome::no_answer, heard_on));
    EXPECT_EQ(change_text(change).find("devipctl doctor"), std::string::npos)
        << "the advice has its own line";
    change.change.line = 4;
    EXPECT_EQ(sampled(row_json(change, false))["advice"], change.advice);
    // The second argument marks a dry run. The change still holds its advice here, so it is the
    // row that leaves it out.
    EXPECT_FALSE(row_json(change, true).contains("advice")) << "a dry run has failed at nothing";
    change.outcome = Outcome::done;
    // Run again because the outcome has changed; the key then disappears from the record instead
    // of staying with an empty value.
    advise(change);
    EXPECT_FALSE(change_json(change).contains("advice"));
}

// The one table of words that every other language reads: each row where its
// enum puts it, every outcome's status listed, and the record and --help made from it.
TEST(CtlVocabulary, TablesAgreeWithTheirEnumsAndTheRecord) {
    std::set<int> statuses;
    std::set<std::string> status_names;
    for (const auto& entry : EXIT_STATUSES) {
        // insert reports false for a value already present, so a status or a name used twice fails
        // here. The two sets then serve the lookups in the loop below.
        EXPECT_TRUE(statuses.insert(entry.status).second) << entry.status;
        EXPECT_TRUE(status_names.insert(entry.name).second) << entry.name;
    }
    for (std::size_t i = 0; i < OUTCOME_COUNT; ++i) {
        // Other code finds a row by casting the outcome to an index, so a row out of place would
        // give one outcome the words and exit status of another.
        EXPECT_EQ(static_cast<std::size_t>(OUTCOMES[i].outcome), i) << OUTCOMES[i].name;
        EXPECT_EQ(statuses.count(OUTCOMES[i].exit_status), 1U) << OUTCOMES[i].name;
        // A word of a failure names its exit status too, so the classes of Ansible's outcome agree.
        const bool stop = OUTCOMES[i].exit_status == EXIT_INTERRUPTED;
        if (OUTCOMES[i].exit_status != EXIT_OK && !stop) {
            EXPECT_EQ(status_names.count(OUTCOMES[i].name), 1U) << OUTCOMES[i].name;
        }
        // Gravity ranks the failures of a run with many rows. Success and an interruption must
        // rank at zero, and any other outcome above it.
        EXPECT_EQ(OUTCOMES[i].gravity > 0, OUTCOMES[i].exit_status != EXIT_OK && !stop) << OUTCOMES[i].name;
    }
    for (std::size_t i = 0; i < CONFLICT_COUNT; ++i) {
        EXPECT_EQ(static_cast<std::size_t>(CONFLICTS[i].conflict), i) << CONFLICTS[i].name;
    }

    const auto record = sampled(vocabulary_json());
    EXPECT_EQ(record["type"], "version");
    EXPECT_TRUE(std::regex_match(record["version"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")));
    ASSERT_EQ(record["outcomes"].size(), OUTCOME_COUNT);
    EXPECT_EQ(record["outcomes"][static_cast<int>(Outcome::no_answer)]["outcome"], "no_answer");
    // Reads the third entry by its number, so it also pins that the record keeps the order of the
    // conflict table.
    EXPECT_EQ(record["conflicts"][2]["conflict"], "no_local_subnet");
    EXPECT_EQ(record["plan_columns"].front(), "uid");
    EXPECT_EQ(record["defaults"]["apply_jobs"], APPLY_JOBS);

    const std::string help = exit_statuses_text(80);
    std::istringstream lines(help);
    std::size_t listed = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80U) << line;
        // Counts the lines that open a status: two spaces, a number, two spaces and text. A
        // wrapped continuation has no number there and is not counted, so the total must equal the
        // number of statuses even when long rows are broken to fit 80 columns.
        listed += std::regex_match(line, std::regex(R"(  \d+  \S.*)")) ? 1 : 0;
    }
    EXPECT_EQ(listed, std::size(EXIT_STATUSES));
    // docs/json.md and the man page give apply's order in these words.
    EXPECT_NE(help.find("the gravest class among its rows: 4, 1, 6, 5, then 3.\n"), std::string::npos)
        << help;
}

}  // namespace
}  // namespace devip::ctl
