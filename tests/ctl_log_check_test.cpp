// The write-ahead log read back: lines written by the log itself across two
// runs, matched by order id, and the lines that make a file unreadable.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ctl/core/log_check.hpp"
#include "ctl/core/order_log.hpp"
#include "support/json_samples.hpp"

namespace devip::ctl {
namespace {

using testing::sampled;

ChangeOutcome change_of(std::uint64_t uid) {
    ChangeOutcome change;
    change.change.uid = uid;
    change.change.has_address = true;
    change.change.address = {198, 18, 5, static_cast<std::uint8_t>(uid)};
    change.change.mask = {255, 255, 0, 0};
    change.interface = "eth1";
    return change;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Two runs append to one file; the second is cut off with one order under way.
TEST(CtlLogCheck, MatchesEachOrderAcrossRuns) {
    const auto path =
        std::filesystem::temp_directory_path() /
        ("devip-log-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::string ids[3];
    for (int run = 0; run < 2; ++run) {
        OrderLog log;
        std::string error;
        ASSERT_EQ(open_order_log(log, path.string(), error), 0) << error;
        for (int order = 0; order < (run == 0 ? 2 : 1); ++order) {
            ChangeOutcome change = change_of(0x10 + order);
            std::string& id = ids[run * 2 + order];
            ASSERT_EQ(append_sending(log, change, Action::set_ip, id, error), 0) << error;
            SentOrder sent{Action::set_ip, {}, Verified::yes, 3, id};
            if (run == 0) {
                ASSERT_EQ(append_order(log, change, sent, error), 0) << error;
            }
        }
        close_order_log(log);
    }
    const std::string text = file_text(path);
    std::filesystem::remove(path);
    // Ids differ across runs, though each run counts from 1.
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[0].substr(0, 16), ids[2].substr(0, 16));
    EXPECT_EQ(ids[2].substr(16), "-1");

    std::istringstream in(text);
    LogCheck check;
    std::string error;
    ASSERT_EQ(check_order_log(in, check, error), 0) << error;
    EXPECT_EQ(check.lines, 5U);
    EXPECT_EQ(check.sent, 3U);
    EXPECT_EQ(check.done, 2U);
    ASSERT_EQ(check.unsettled.size(), 1U);
    EXPECT_EQ(check.unsettled[0].line, 5U);
    EXPECT_EQ(check.unsettled[0].sending["order_id"], ids[2]);
    const std::string words = unsettled_text(check.unsettled[0]);
    EXPECT_EQ(
        words.rfind("line 5: order " + ids[2] + ": 10 set-ip -> 198.18.5.16/255.255.0.0 on eth1, sent ", 0),
        0U)
        << words;
    const auto record = sampled(log_check_json("changes.jsonl", check));
    EXPECT_EQ(record["unknown"].size(), 1U);
    EXPECT_EQ(record["unknown"][0]["line"], 5);
}

TEST(CtlLogCheck, NamesTheFirstLineThatIsNoLogLine) {
    const std::string sending = R"({"type":"order_sending","schema":1,"order_id":"a-1"})";
    const std::string done = R"({"type":"order","schema":1,"order_id":"a-1"})";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {sending + "\n{\"type\":\"order\"", "line 2: not a JSON object (a line cut short?)"},
        {"[1]\n", "line 1: not a JSON object (a line cut short?)"},
        {"\n", "line 1: not a JSON object (a line cut short?)"},
        {done + "\n", "line 1: order a-1 is done without its sending line"},
        {sending + "\n" + sending + "\n", "line 2: order a-1 was already sent on line 1"},
        {sending + "\n" + done + "\n" + done + "\n", "line 3: order a-1 was already done on line 2"},
        {sending + "\n" + done + "\n" + sending + "\n", "line 3: order a-1 was already sent on line 1"},
        {R"({"type":"order_sending","schema":1})", "line 1: a sending line without an order_id"},
        {R"({"type":"change","schema":1})", "line 1: not a --log line (type \"change\")"},
    };
    for (const auto& [text, wanted] : cases) {
        std::istringstream in(text);
        LogCheck check;
        std::string error;
        EXPECT_EQ(check_order_log(in, check, error), 1) << text;
        EXPECT_EQ(error, wanted) << text;
    }
    // Lines from before ids count as done and match nothing.
    std::istringstream old(R"({"type":"order","schema":1,"uid":"12"})"
                           "\n" +
                           sending + "\n" + done + "\n");
    LogCheck check;
    std::string error;
    EXPECT_EQ(check_order_log(old, check, error), 0) << error;
    EXPECT_EQ(check.done, 2U);
    EXPECT_TRUE(check.unsettled.empty());
}

}  // namespace
}  // namespace devip::ctl
