// devipctl's output shapes: the JSON a script reads (exact, in field order),
// the result codes in words, the one-line text of a change, and the log line.

#include <gtest/gtest.h>

#include <regex>

#include "ctl/core/order_log.hpp"
#include "ctl/core/report.hpp"
#include "discovery/announcement.hpp"

namespace devip::ctl {
namespace {

TEST(CtlReport, ListJsonShape) {
    const std::vector<LocalInterface> interfaces = {{"eth1", "198.51.100.1", {255, 255, 255, 0}},
                                                    {"eth2", "203.0.113.1", {255, 255, 255, 128}}};
    Hearing hearing;
    hearing.tallies.resize(2);
    const auto datagram =
        build_announcement({make_device_record(0xfedcba9876543210ULL, {198, 18, 0, 11}, {255, 255, 255, 0})});
    merge_datagram(hearing, 0, datagram.data(), datagram.size());
    merge_datagram(hearing, 1, datagram.data(), 3);
    hearing.elapsed_ms = 2001;
    EXPECT_EQ(list_json(hearing, interfaces).dump(),
              R"({"devices":[{"uid":"fedcba9876543210","ip":"198.18.0.11","mask":"255.255.255.0",)"
              R"("interface":"eth1","local_ip":"198.51.100.1","local_mask":"255.255.255.0"}],)"
              R"("interfaces":[{"name":"eth1","address":"198.51.100.1","announcements":1,"invalid":0},)"
              R"({"name":"eth2","address":"203.0.113.1","announcements":0,"invalid":1}],"elapsed_ms":2001})");
    EXPECT_EQ(list_text(hearing, interfaces, true),
              "UID               IP           MASK           INTERFACE  LOCAL\n"
              "fedcba9876543210  198.18.0.11  255.255.255.0  eth1       198.51.100.1/255.255.255.0\n");
    EXPECT_EQ(list_json(Hearing{}, {}).dump(), R"({"devices":[],"interfaces":[],"elapsed_ms":0})");
}

ChangeOutcome verified_set_ip() {
    ChangeOutcome outcome;
    outcome.uid = 0xfedcba9876543210ULL;
    outcome.action = Action::set_ip;
    outcome.before_known = true;
    outcome.before_address = {198, 18, 0, 11};
    outcome.before_mask = {255, 255, 255, 0};
    outcome.has_after = true;
    outcome.after_address = {198, 18, 5, 5};
    outcome.after_mask = {255, 255, 0, 0};
    outcome.interface = "eth1";
    outcome.verified = Verified::yes;
    outcome.verify_ms = 420;
    outcome.elapsed_ms = 1234;
    return outcome;
}

TEST(CtlReport, ChangeJsonAndTextShapes) {
    ChangeOutcome outcome = verified_set_ip();
    EXPECT_EQ(
        change_json(outcome).dump(),
        R"({"uid":"fedcba9876543210","action":"set-ip","before":{"ip":"198.18.0.11","mask":"255.255.255.0"},)"
        R"("after":{"ip":"198.18.5.5","mask":"255.255.0.0"},"interface":"eth1","result":0,"reason":"done",)"
        R"("ok":true,"verified":true,"elapsed_ms":1234})");
    EXPECT_EQ(change_text(outcome),
              "fedcba9876543210: set-ip 198.18.0.11/255.255.255.0 -> 198.18.5.5/255.255.0.0: done, verified "
              "in 0.4 s");

    outcome.verified = Verified::no;
    outcome.verify_window_ms = 10000;
    EXPECT_FALSE(change_ok(outcome));
    EXPECT_EQ(change_json(outcome)["verified"], false);
    EXPECT_EQ(change_text(outcome),
              "fedcba9876543210: set-ip 198.18.0.11/255.255.255.0 -> 198.18.5.5/255.255.0.0: "
              "confirmed, but not verified: the device did not announce "
              "198.18.5.5/255.255.0.0 within 10.0 s");

    outcome.verified = Verified::not_applicable;
    outcome.result = 10066;
    EXPECT_EQ(change_text(outcome),
              "fedcba9876543210: set-ip 198.18.0.11/255.255.255.0 -> 198.18.5.5/255.255.0.0: "
              "failed: device answered status 3 (10066)");
    EXPECT_EQ(change_json(outcome)["ok"], false);

    // DHCP on by UID without a scan: nothing before, nothing after, nothing to verify.
    ChangeOutcome dhcp_on;
    dhcp_on.uid = 0x12;
    dhcp_on.action = Action::dhcp_on;
    EXPECT_EQ(change_json(dhcp_on).dump(),
              R"({"uid":"12","action":"dhcp-on","before":null,"after":null,"interface":null,"result":0,)"
              R"("reason":"done","ok":true,"verified":null,"elapsed_ms":0})");
    EXPECT_EQ(change_text(dhcp_on), "12: dhcp-on: done (not visible in announcements)");
}

TEST(CtlReport, ResultCodesInWords) {
    const std::pair<int, const char*> cases[] = {
        {0, "done"},
        {10065, "no answer from the device (10065)"},
        {10076, "no reply after the order was taken (10076)"},
        {10066, "device answered status 3 (10066)"},
        {10070, "device answered status 7 (10070)"},
        {10071, "device answered status 8 or -1 (10071)"},  // 10063 + 8 and 10070 + 1 meet
        {10190, "device answered status 127 or -120 (10190)"},
        {10191, "device answered status -121 (10191)"},
        {10198, "device answered status -128 (10198)"},
        {42, "failed (42)"},
    };
    for (const auto& [code, words] : cases) {
        EXPECT_EQ(describe_result(code), words) << code;
    }
}

TEST(CtlReport, LogLineShape) {
    const std::string line = log_json(verified_set_ip(), "2024-05-01T12:34:56.789Z").dump();
    EXPECT_EQ(line, R"({"time":"2024-05-01T12:34:56.789Z","uid":"fedcba9876543210","action":"set-ip",)"
                    R"("before":{"ip":"198.18.0.11","mask":"255.255.255.0"},"after":{"ip":"198.18.5.5",)"
                    R"("mask":"255.255.0.0"},"interface":"eth1","result":0,"verified":true})");
    EXPECT_TRUE(std::regex_match(utc_now_text(),
                                 std::regex(R"(20\d\d-[01]\d-[0-3]\dT[0-2]\d:[0-5]\d:[0-6]\d\.\d{3}Z)")))
        << utc_now_text();
}

}  // namespace
}  // namespace devip::ctl
