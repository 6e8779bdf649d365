// The write-ahead log read back: lines written by the log itself across two
// runs, matched by order id, and the lines that make a file unreadable.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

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
        {"[1]\n", "line 1: not a JSON object"},
        {"\n", "line 1: not a JSON object"},
        {"hello\n", "line 1: not a JSON object"},
        // Wrong where it stops, not cut short.
        {sending + "}\n", "line 1: not a JSON object"},
        {R"({"type":"order_sending","schema":1,"order_id":"a-1",])", "line 1: not a JSON object"},
        {"[{\"type\":\"order\"", "line 1: not a JSON object"},
        {R"({"type":"order","schema":1e999})", "line 1: not a JSON object"},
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

// A line cut short (a full disk, a crash while writing) is told and read
// past, wherever it is; an older devipctl's next line, appended onto a cut
// one, is read.
TEST(CtlLogCheck, ReadsPastALineCutShort) {
    const auto sending = [](const char* id) {
        return std::string(R"({"type":"order_sending","schema":1,"order_id":")") + id + R"(","uid":"12"})";
    };
    const auto done = [](const char* id) {
        return std::string(R"({"type":"order","schema":1,"order_id":")") + id + R"("})";
    };
    const std::string cut = R"({"type":"order_sending","schema":1,"time")";
    const struct {
        std::string text;
        std::vector<std::size_t> cut;
        std::vector<std::size_t> unsettled;  // their lines
    } cases[] = {
        // The probe's log: the orders' lines, then one cut where the disk was full.
        {sending("a-1") + "\n" + sending("a-2") + "\n" + cut, {3}, {1, 2}},
        {sending("a-1") + "\n" + cut + "\n" + sending("b-1") + "\n" + done("b-1") + "\n", {2}, {1}},
        // A "done" line cut: its order's outcome is unknown.
        {sending("a-1") + "\n" + R"({"type":"order","schema":1,"order_id":"a-)" + "\n", {2}, {1}},
        {sending("a-1") + "\n" + cut + sending("b-1") + "\n" + done("a-1") + "\n", {2}, {2}},
        {"{\n{\"\n", {1, 2}, {}},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        LogCheck check;
        std::string error;
        ASSERT_EQ(check_order_log(in, check, error), 0) << error << "\n" << c.text;
        EXPECT_EQ(check.cut, c.cut) << c.text;
        std::vector<std::size_t> unsettled;
        for (const auto& order : check.unsettled) {
            unsettled.push_back(order.line);
        }
        EXPECT_EQ(unsettled, c.unsettled) << c.text;
    }
    std::istringstream in(cases[0].text);
    LogCheck check;
    std::string error;
    ASSERT_EQ(check_order_log(in, check, error), 0) << error;
    EXPECT_EQ(log_check_json("changes.jsonl", check)["cut"], nlohmann::ordered_json::array({3}));
    EXPECT_EQ(cut_text(3), "line 3 was cut short (a write that failed, as on a full disk); read past it");
}

// A log whose last line was cut short (by an earlier run, on a full disk) is
// reopened on a new line: this run's line stands alone.
TEST(CtlLogCheck, AWriterBeginsOnANewLineAfterACutOne) {
    const auto path =
        std::filesystem::temp_directory_path() /
        ("devip-log-cut-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    const std::string cut = R"({"type":"order_sending","schema":1,"time")";
    for (const std::string& before : {cut, std::string()}) {
        std::ofstream(path, std::ios::binary) << before;
        OrderLog log;
        std::string error;
        ASSERT_EQ(open_order_log(log, path.string(), error), 0) << error;
        std::string id;
        ASSERT_EQ(append_sending(log, change_of(0x12), Action::set_ip, id, error), 0) << error;
        close_order_log(log);
        const std::string text = file_text(path);
        // An empty file gets no empty line.
        const std::string head = before.empty() ? "" : before + "\n";
        ASSERT_EQ(text.rfind(head + "{\"type\":\"order_sending\"", 0), 0U) << text;
        std::istringstream in(text);
        LogCheck check;
        ASSERT_EQ(check_order_log(in, check, error), 0) << error;
        EXPECT_EQ(check.cut.size(), before.empty() ? 0U : 1U);
        ASSERT_EQ(check.unsettled.size(), 1U);
        EXPECT_EQ(check.unsettled[0].sending["order_id"], id);
    }
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace devip::ctl
