// devipctl apply's plan: the CSV reader as a table of files and the errors
// each must list, the plan per row against what was heard, and the exit
// status of a run from its tally.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ctl/core/apply.hpp"
#include "ctl/core/plan.hpp"
#include "ctl/core/plan_changes.hpp"
#include "support/json_samples.hpp"

namespace devip::ctl {
namespace {

using devip::testing::sampled;

// Feeds literal plan text to the reader and follows the rows through the later stages, with no
// network: what was heard, the interfaces and the devices' answers are all filled in by hand.
// parse_plan turns text into rows or errors, diff_plan sets the rows against a Hearing, and
// row_change makes a ChangeOutcome from one such pair, which the text and JSON functions print.
// The address checks stand between these stages, some needing only the rows and this PC's
// addresses, others also the Hearing. Several tests reuse one rows and one errors vector for call
// after call, so they rely on a call not adding to what the one before it left there.
struct PlanCase {
    const char* name;
    const char* text;
    std::size_t rows;                 // rows read when there is no error
    std::vector<std::string> errors;  // a piece of each error, in order
};

// An entry passes only if the reader gives exactly the errors listed, in that order: an extra
// error fails it just as a missing one does. A reader that stopped at the first bad row would
// therefore fail the entry with fifteen lines of rows.
TEST(CtlPlan, ReaderTable) {
    const PlanCase cases[] = {
        {"minimal", "uid,ip,mask\na1,198.18.0.11,255.254.0.0\n", 1, {}},
        {"comments, blanks, CRLF, spaces, columns in any order",
         "# fleet\r\n\r\n mask , uid ,ip,dhcp,root_mask,root_ip\r\n"
         "255.254.0.0, A1 ,198.18.0.11,off,255.255.255.0,198.51.100.200\r\n  \n# end\n"
         ",b2,198.18.0.12/15,on,,198.51.100.201/24\n",
         2,
         {}},
        {"serve's download: interface, last_heard and conflicts read past, in any case",
         "uid,ip,mask,Interface,last_heard,conflicts\n"
         "a1,198.18.0.11,255.254.0.0,lab1p1,3 s ago,duplicate_ip no_local_subnet\n"
         "b2,198.18.0.12,255.254.0.0,,,\n",
         2,
         {}},
        {"an ignored column still counts its field",
         "uid,ip,mask,conflicts\na1,198.18.0.11,255.254.0.0\n",
         0,
         {"line 2: 3 fields where the header has 4"}},
        {"empty", "", 0, {"line 1: the plan is empty"}},
        {"comments only", "# nothing\n\n", 0, {"line 3: the plan is empty"}},
        {"unknown and twice-given columns, a required one missing",
         "uid,ip,speed,ip\na1,198.18.0.11,1,2\n",
         0,
         {"line 1: unknown column \"speed\"", "line 1: column \"ip\" given twice",
          "line 1: the header has no \"mask\""}},
        {"every row error in one file",
         "uid,ip,mask,dhcp,root_ip,root_mask\n"
         "a1,198.18.0.11,255.254.0.0,,,\n"                 // 2: good
         "xyz,198.18.0.12,255.254.0.0,,,\n"                // 3
         "12345678901234567,198.18.0.13,255.254.0.0,,,\n"  // 4: 17 digits
         "a4,198.18.0.14,255.0.255.0,,,\n"                 // 5
         "a5,198.18.0.0/15,,maybe,,\n"                     // 6: two errors
         "a6,198.19.255.255,255.254.0.0,,,\n"              // 7
         "a7,198.18.0.17,,,,\n"                            // 8: no mask
         "a8,,,,,\n"                                       // 9
         "a9,198.18.0.19/15,,,,255.255.255.0\n"            // 10
         "aa,198.18.0.20/15,,,198.51.100.0/24,\n"          // 11
         "ab,198.18.0.21/15,,\n"                           // 12: short
         "a1,198.18.0.22/15,,,,\n"                         // 13: uid again
         "ac,198.18.0.11/15,,,,\n"                         // 14: address again
         "ad,\"198.18.0.23,255.254.0.0,,,\n"               // 15: quote left open
         "ae,\"198.18.0.24\"/15,,,,\n",                    // 16: text after the quote
         0,
         {"line 3: uid \"xyz\"", "line 4: uid \"12345678901234567\"",
          "line 5: ip: mask 255.0.255.0 is not contiguous", "line 6: ip: 198.18.0.0 is the network address",
          "line 6: dhcp \"maybe\"", "line 7: ip: 198.19.255.255 is the broadcast address",
          "line 8: ip: no mask for 198.18.0.17", "line 9: no ip",
          "line 10: root_mask \"255.255.255.0\" without root_ip",
          "line 11: root_ip: 198.51.100.0 is the network address", "line 12: 4 fields where the header has 6",
          "line 13: uid a1 is already on line 2", "line 14: ip 198.18.0.11 is already given on line 2",
          "line 15: field 2: a quote is not closed", "line 16: field 2: text after the closing quote"}},
        {"dhcp on may leave ip and mask empty, rows without an address never repeat one",
         "uid,ip,mask,dhcp,root_ip\na1,,,on,198.51.100.201/24\nb2,,,on,\nc3,198.18.0.13/15,,on,\n",
         3,
         {}},
        {"without dhcp on, or with a mask, a row still needs its ip",
         "uid,ip,mask,dhcp,root_ip\n"
         "a1,,,off,\n"                 // 2
         "a2,,,,198.51.100.201/24\n"   // 3
         "a3,,255.255.0.0,on,\n"       // 4
         "a4,,,on,198.51.100.0/24\n",  // 5: the root IP is still checked
         0,
         {"line 2: no ip", "line 3: no ip", "line 4: no ip", "line 5: root_ip: 198.51.100.0 is the network"}},
        {"quoted fields hold commas and doubled quotes",
         "uid,ip,mask,dhcp\n\"a\"\"1\",198.18.0.11/15,,\"on,off\"\n\" b2\",\"198.18.0.12/15\",\"\",\"\"\n",
         0,
         {"line 2: uid \"a\"1\"", "line 2: dhcp \"on,off\"", "line 3: uid \" b2\""}},
        {"separated by semicolons: one error, not one per column",
         "uid;ip;mask\na1;198.18.0.11;255.254.0.0\n",
         0,
         {"line 1: fields are separated by \";\"; devipctl reads comma-separated plans"}},
        {"separated by tabs, after a byte order mark and a comment",
         "\xEF\xBB\xBF# fleet\nUID\tIP\tMASK\n",
         0,
         {"line 2: fields are separated by tabs; devipctl reads comma-separated plans"}},
        {"a header of one column is no other separator",
         "uid\na1\n",
         0,
         {"line 1: the header has no \"ip\"", "line 1: the header has no \"mask\""}},
    };
    for (const auto& test : cases) {
        // Adds the entry's name to a failure's message; without it a failure in this loop would
        // show the same source line whichever entry caused it.
        SCOPED_TRACE(test.name);
        std::vector<PlanRow> rows;
        std::vector<PlanError> errors;
        const int parsed = parse_plan(test.text, rows, errors);
        // Success is 0 and any error makes it 1, however many there are. A failed ASSERT leaves
        // the whole test, so the entries after the failing one are not tried.
        ASSERT_EQ(parsed, test.errors.empty() ? 0 : 1);
        // Has to hold before the loop below, which uses one index for both lists.
        ASSERT_EQ(errors.size(), test.errors.size());
        for (std::size_t i = 0; i < errors.size(); ++i) {
            // Looks for a piece of the message, so an entry can give just the line number and the
            // words that matter; the rest of the wording may change without touching the table.
            EXPECT_NE(plan_error_text(errors[i]).find(test.errors[i]), std::string::npos)
                << plan_error_text(errors[i]) << " lacks " << test.errors[i];
        }
        // Entries with errors carry 0 in their rows field as a filler. It says nothing about how
        // many good rows the reader hands back beside the errors, so it is not compared.
        if (parsed == 0) {
            EXPECT_EQ(rows.size(), test.rows);
        }
    }
}

// The columns stand in an order unlike the usual one, so values reach the right fields only if the
// reader goes by the header's names and not by position.
TEST(CtlPlan, RowFieldsAsRead) {
    std::vector<PlanRow> rows;
    std::vector<PlanError> errors;
    // The three rows differ in what they leave out: the first gives everything, the second has no
    // root IP, and the third has neither ip nor mask, which is accepted because its dhcp is on.
    ASSERT_EQ(parse_plan("dhcp,root_ip,ip,uid,mask\noff,198.51.100.200/24,198.18.5.5/16,FEDCBA9876543210,\n"
                         "on,,198.18.5.6,1,255.255.0.0\non,198.51.100.201/24,,2,\n",
                         rows, errors),
              0);
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].line, 2U);
    // Sixteen hex digits fill all 64 bits of the uid, the longest that fits; capitals are read
    // like small letters.
    EXPECT_EQ(rows[0].uid, 0xfedcba9876543210ULL);
    EXPECT_EQ(rows[0].address, (Ipv4Bytes{198, 18, 5, 5}));
    EXPECT_EQ(rows[0].mask, (Ipv4Bytes{255, 255, 0, 0}));
    EXPECT_TRUE(rows[0].has_root);
    EXPECT_EQ(rows[0].root_address, (Ipv4Bytes{198, 51, 100, 200}));
    EXPECT_EQ(rows[0].root_mask, (Ipv4Bytes{255, 255, 255, 0}));
    EXPECT_EQ(rows[0].dhcp, DhcpWish::off);
    EXPECT_EQ(rows[1].uid, 1U);
    // An empty root_ip is told by the flag and not by a special address, so code must look at
    // has_root before it uses root_address or root_mask.
    EXPECT_FALSE(rows[1].has_root);
    EXPECT_EQ(rows[1].dhcp, DhcpWish::on);
    EXPECT_TRUE(rows[1].has_address);
    // The same rule for the main address: with dhcp on and no ip, has_address is false and the
    // address field holds nothing the plan asked for.
    EXPECT_FALSE(rows[2].has_address);
    EXPECT_TRUE(rows[2].has_root);
    EXPECT_EQ(rows[2].dhcp, DhcpWish::on);
}

// A byte order mark, header names in capitals and quoted fields, as a
// spreadsheet saves them, read as the plain plan.
TEST(CtlPlan, SpreadsheetFormsReadAsThePlainPlan) {
    // The second row uses a prefix and leaves its dhcp empty, so the forms below must agree on a
    // derived mask and on an absent wish too, not just on copied text.
    const std::string plain = "uid,ip,mask,dhcp\na1,198.18.0.11,255.254.0.0,off\nb2,198.18.0.12/15,,\n";
    // The forms are, in turn, a leading byte order mark, mixed-case names with CRLF line ends, and
    // quoted fields. In the last one, spaces stand between a closing quote and the comma, where
    // they are dropped; a space inside the quotes is part of the value, which is why ReaderTable
    // refuses the uid \" b2\".
    const char* const forms[] = {
        "\xEF\xBB\xBFuid,ip,mask,dhcp\na1,198.18.0.11,255.254.0.0,off\nb2,198.18.0.12/15,,\n",
        "UID,Ip,MASK,Dhcp\r\na1,198.18.0.11,255.254.0.0,off\r\nb2,198.18.0.12/15,,\r\n",
        "\"uid\",\"ip\",\"mask\",\"dhcp\"\n\"a1\",\"198.18.0.11\",\"255.254.0.0\",\"off\"\n"
        "\"b2\" , \"198.18.0.12/15\",\"\",\n",
    };
    // The expected rows come from the reader itself, so this test shows that the forms agree with
    // the plain plan; that the values are right is for RowFieldsAsRead to show.
    std::vector<PlanRow> expected;
    std::vector<PlanError> errors;
    ASSERT_EQ(parse_plan(plain, expected, errors), 0);
    // Without this, a reader that returned no rows for any form would pass, since the comparing
    // loop would have nothing to do.
    ASSERT_EQ(expected.size(), 2U);
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        std::vector<PlanRow> rows;
        // The message is built only when the check fails, and even then errors may be empty, hence
        // the test before errors[0] is read.
        ASSERT_EQ(parse_plan(form, rows, errors), 0) << (errors.empty() ? "" : plan_error_text(errors[0]));
        ASSERT_EQ(rows.size(), expected.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Equal line numbers mean that a CRLF counts as one line end and that the byte order
            // mark does not shift the count.
            EXPECT_EQ(rows[i].line, expected[i].line);
            EXPECT_EQ(rows[i].uid, expected[i].uid);
            EXPECT_EQ(rows[i].address, expected[i].address);
            EXPECT_EQ(rows[i].mask, expected[i].mask);
            EXPECT_EQ(rows[i].dhcp, expected[i].dhcp);
        }
    }
}

TEST(CtlPlan, DiffTable) {
    const Ipv4Bytes mask15{255, 254, 0, 0};
    Hearing hearing;
    // a2 is the one device heard on interface 1. Were all three on 0, the interface check below
    // could not tell an index taken from the device from one left at its default.
    hearing.devices = {{0xa1, {198, 18, 0, 11}, mask15, 0, 1},
                       {0xa2, {198, 18, 0, 12}, mask15, 1, 1},
                       {0xa3, {198, 18, 0, 13}, mask15, 0, 1}};
    struct DiffCase {
        const char* line;
        RowVerdict verdict;
        // Index of the interface the device was heard on. Rows that are not found put 0 here,
        // which is never compared.
        std::size_t interface;
    };
    const DiffCase cases[] = {
        {"a1,198.18.0.11,255.254.0.0,,", RowVerdict::unchanged, 0},
        {"a2,198.18.0.99,255.254.0.0,,", RowVerdict::change, 1},               // address
        {"a3,198.18.0.13,255.255.0.0,,", RowVerdict::change, 0},               // mask only
        {"a1,198.18.0.11/15,,off,198.51.100.1/24", RowVerdict::unchanged, 0},  // root, DHCP unseen
        {"b1,198.18.0.11/15,,,", RowVerdict::not_found, 0},
        {"a1,,,on,198.51.100.1/24", RowVerdict::change, 0},  // DHCP's address cannot match
        {"a3,,,on,", RowVerdict::change, 0},
        {"b1,,,on,", RowVerdict::not_found, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.line);
        std::vector<PlanRow> rows;
        std::vector<PlanError> errors;
        // The row is joined to the header without a line end after it, so each entry also needs
        // the reader to accept a last line that has none.
        ASSERT_EQ(parse_plan(std::string("uid,ip,mask,dhcp,root_ip\n") + test.line, rows, errors), 0);
        const auto plans = diff_plan(rows, hearing);
        ASSERT_EQ(plans.size(), 1U);
        EXPECT_EQ(plans[0].verdict, test.verdict);
        // A row that is not found has no heard device behind it, so its device fields mean nothing
        // and are left alone.
        if (test.verdict != RowVerdict::not_found) {
            EXPECT_EQ(plans[0].device.interface, test.interface);
            EXPECT_EQ(plans[0].device.uid, rows[0].uid);
        }
    }
}

// Takes one row through all its printed forms: planned, then refused by the device, then
// unchanged, then not heard. The second half turns to whole runs, with tallies made by hand.
TEST(CtlPlan, RowLinesAndStatus) {
    std::vector<PlanRow> rows;
    std::vector<PlanError> errors;
    ASSERT_EQ(parse_plan("uid,ip,mask,dhcp\na1,198.18.5.5/16,,off\n", rows, errors), 0);
    Hearing hearing;
    hearing.devices = {{0xa1, {198, 18, 0, 11}, {255, 254, 0, 0}, 0, 1}};
    // The device's interface index, 0, picks this entry, which supplies the name and local_ip
    // printed below. Its subnet differs from the device's address, so the interface must come from
    // where the device was heard and not from matching addresses.
    const std::vector<LocalInterface> interfaces = {{"eth1", "198.51.100.1", {255, 255, 255, 0}}};
    // The list returned by diff_plan lives until the end of this statement, long enough for
    // row_change to read its first element. A reference to that element must not be kept any
    // longer.
    ChangeOutcome row = row_change(diff_plan(rows, hearing)[0], interfaces);
    EXPECT_EQ(row_plan_text(row),
              "line 2 a1: change 198.18.0.11/255.254.0.0 -> 198.18.5.5/255.255.0.0 (dhcp off) on eth1");
    // The flag picks the form: true gives the planned row with its \"plan\" key, false the result
    // with state, outcome and reason. Comparing the dumped string fixes the order of the keys as
    // well as their values.
    EXPECT_EQ(
        sampled(row_json(row, true)).dump(),
        R"({"type":"plan_row","schema":1,"line":2,"uid":"a1","plan":"change",)"
        R"("before":{"ip":"198.18.0.11","mask":"255.254.0.0"},"after":{"ip":"198.18.5.5","mask":"255.255.0.0"},)"
        R"("dhcp":"off","root":null,"interface":"eth1","local_ip":"198.51.100.1","note":null})");
    // Stands for a device that got the order and answered with a refusal: delivered and replied
    // are both set, and the status is what the message quotes beside the result.
    CommandReport refused;
    refused.result = 10066;
    refused.delivered = refused.replied = true;
    refused.status = 3;
    row.orders.push_back({Action::dhcp_off, refused, Verified::not_applicable});
    // An order in the list does not by itself make the row failed. Outcome, decisive action and
    // result are set separately, and must agree with the order pushed above for the printed reason
    // to make sense.
    row.outcome = Outcome::refused;
    row.decisive_action = Action::dhcp_off;
    row.result = 10066;
    EXPECT_EQ(
        row_outcome_text(row),
        "line 2 a1: failed: dhcp-off 198.18.0.11/255.254.0.0 -> 198.18.5.5/255.255.0.0 (dhcp off): device "
        "answered status 3 (10066)");
    // The reason's text holds a parenthesis followed by a quote, which would end a plain raw
    // string early; that piece therefore uses the delimiter x.
    EXPECT_EQ(
        sampled(row_json(row, false)).dump(),
        R"({"type":"plan_row","schema":1,"line":2,"uid":"a1","result":10066,"state":"failed",)"
        R"("outcome":"refused","before":{"ip":"198.18.0.11","mask":"255.254.0.0"},)"
        R"("after":{"ip":"198.18.5.5","mask":"255.255.0.0"},"dhcp":"off","root":null,"interface":"eth1",)"
        R"("local_ip":"198.51.100.1","note":null,)"
        R"x("reason":"dhcp-off: device answered status 3 (10066)","verified":null,"reply_lost":false,)x"
        R"("elapsed_ms":0})");

    // A row whose address already matches, with what announcements cannot show.
    ASSERT_EQ(
        parse_plan("uid,ip,mask,root_ip,root_mask\na1,198.18.0.11/15,,198.51.100.9/24,\n", rows, errors), 0);
    const ChangeOutcome unchanged = row_change(diff_plan(rows, hearing)[0], interfaces);
    EXPECT_EQ(row_plan_text(unchanged),
              "line 2 a1: unchanged 198.18.0.11/255.254.0.0 (root IP and DHCP are not "
              "announced: --force sends them)");
    const auto unchanged_plan = sampled(row_json(unchanged, true));
    EXPECT_EQ(unchanged_plan["plan"], "unchanged");
    // Both root fields appear although root_mask was empty: the mask is worked out from the /24.
    EXPECT_EQ(unchanged_plan["root"].dump(), R"({"ip":"198.51.100.9","mask":"255.255.255.0"})");
    EXPECT_EQ(unchanged_plan["note"], "root IP and DHCP are not announced: --force sends them");
    const auto unchanged_result = sampled(row_json(unchanged, false));
    EXPECT_EQ(unchanged_result["state"], "unchanged");
    EXPECT_EQ(unchanged_result["outcome"], "unchanged");
    EXPECT_TRUE(unchanged_result["reason"].is_null());

    // A device not heard: nothing known but the row itself.
    const ChangeOutcome missing = row_change(diff_plan(rows, Hearing{})[0], interfaces);
    // What comes from the scan (before, interface, local_ip) is null below, while after and root
    // still show what the row asked for.
    EXPECT_EQ(row_plan_text(missing), "line 2 a1: not found");
    EXPECT_EQ(
        sampled(row_json(missing, true)).dump(),
        R"({"type":"plan_row","schema":1,"line":2,"uid":"a1","plan":"not-found","before":null,)"
        R"("after":{"ip":"198.18.0.11","mask":"255.254.0.0"},"dhcp":null,)"
        R"("root":{"ip":"198.51.100.9","mask":"255.255.255.0"},"interface":null,"local_ip":null,"note":null})");
    const auto missing_result = sampled(row_json(missing, false));
    // The spelling differs between the two keys: state has a hyphen, outcome an underscore.
    // Whoever reads the JSON has to match each as it is.
    EXPECT_EQ(missing_result["state"], "not-found");
    EXPECT_EQ(missing_result["outcome"], "not_found");

    struct StatusCase {
        std::vector<Outcome> outcomes;
        bool interrupted;
        int status;
    };
    // A run has one exit status, so the entries with mixed outcomes fix which one wins: refused
    // over not found, no answer over not verified, not verified over not found, and a local
    // failure over a refusal. Rows that were done or unchanged do not hide a worse one.
    const StatusCase statuses[] = {
        {{Outcome::done, Outcome::unchanged}, false, EXIT_OK},
        {{Outcome::done, Outcome::refused, Outcome::not_found}, false, EXIT_REFUSED},
        {{Outcome::no_answer, Outcome::not_verified}, false, EXIT_NO_ANSWER},
        {{Outcome::not_verified, Outcome::not_found}, false, EXIT_UNVERIFIED},
        {{Outcome::done, Outcome::not_found}, false, EXIT_NOT_FOUND},
        {{Outcome::refused, Outcome::local}, false, EXIT_ENVIRONMENT},
        {{Outcome::done, Outcome::not_started}, true, EXIT_INTERRUPTED},
    };
    for (const auto& test : statuses) {
        // A new tally for each entry; one kept across the loop would carry a refusal into the
        // statuses after it.
        OutcomeTally tally;
        for (const auto outcome : test.outcomes) {
            ++tally[outcome];
        }
        EXPECT_EQ(tally_exit_status(tally, test.interrupted), test.status);
    }
    OutcomeTally tally;
    tally[Outcome::done] = 61;
    tally[Outcome::unchanged] = 2;
    EXPECT_EQ(tally_text(tally), "applied 61, unchanged 2, failed 0, not found 0");
    // Two figures in the line below are sums: failed is 1 refused plus 2 without an answer, 3, and
    // not started is 5 plus 4 stopped, 9. The dry-run summary at the end takes its change count
    // from the 5 alone.
    tally[Outcome::refused] = 1;
    tally[Outcome::no_answer] = 2;
    tally[Outcome::not_started] = 5;
    tally[Outcome::stopped] = 4;
    // Rows a stop came before are rows not started too, in the words and in the summary's count.
    EXPECT_EQ(tally_text(tally),
              "applied 61, unchanged 2, failed 3, not found 0 (refused 1, no answer 2), not started 9");
    // The summary part has the sum, 9 not started, while the outcomes part keeps 5 and 4 apart.
    // The three times are unrelated numbers, elapsed being less than the other two together, so a
    // mix-up between the fields would show.
    EXPECT_EQ(
        sampled(summary_json(tally, true, {812, 4096, 2345})).dump(),
        R"({"type":"summary","schema":1,"dry_run":false,"summary":{"applied":61,"unchanged":2,"failed":3,)"
        R"("not_found":0,"not_started":9,"interrupted":true,"stopped":4},"outcomes":{"done":61,"unchanged":2,)"
        R"("refused":1,"no_answer":2,"not_verified":0,"not_found":0,"not_started":5,"local":0,"stopped":4},)"
        R"("scan_ms":812,"exchange_ms":4096,"elapsed_ms":2345})");
    // In a dry run every change waits, not started.
    EXPECT_EQ(
        sampled(plan_summary_json(tally)).dump(),
        R"({"type":"summary","schema":1,"dry_run":true,"plan":{"change":5,"unchanged":2,"not_found":0}})");
}

// A plan's addresses: refused before the scan when no device may have them
// or this PC holds them; after it when a device the plan leaves in place
// announces them, unless forced. A swap within the plan is no conflict.
TEST(CtlPlan, AddressesAPlanMustNotGive) {
    const std::vector<HostAddress> host = {{{198, 51, 100, 1}, {255, 255, 255, 0}, "eth1", true}};
    std::vector<PlanRow> rows;
    std::vector<PlanError> errors;
    // The reader accepts all four rows: it judges how an address is written and how it fits its
    // mask, while which addresses may be given is left to check_plan_addresses.
    ASSERT_EQ(parse_plan("uid,ip,mask,root_ip\n"
                         "a1,198.18.0.21/15,,198.51.100.1/24\n"  // a root IP may be the PC's
                         "a2,198.51.100.1/24,,\n"
                         "a3,127.0.0.9/8,,\n"
                         "a4,169.254.1.1/16,,224.0.0.1/4\n",
                         rows, errors),
              0);
    EXPECT_EQ(check_plan_addresses(rows, {}, host, errors), 1);
    // Whole messages are compared here, in the order of the rows. The last row gives two, its ip
    // before its root_ip, so one bad address does not hide the other.
    std::vector<std::string> texts;
    for (const auto& error : errors) {
        texts.push_back(plan_error_text(error));
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  "line 3: ip: 198.51.100.1 is this PC's own address (on eth1)",
                  "line 4: ip: 127.0.0.9 is a loopback address (127.0.0.0/8), which no device may have",
                  "line 5: ip: 169.254.1.1 is link-local (169.254.0.0/16), which a device picks for itself "
                  "(--allow-link-local gives it anyway)",
                  "line 5: root_ip: 224.0.0.1 is a multicast address (224.0.0.0/4), which no device may have",
              }));
    // --force lets nothing of this through; --allow-link-local only the link-local one.
    EXPECT_EQ(check_plan_addresses(rows, {false, true}, host, errors), 1);
    // Still 4 and not 8: the check starts its list afresh on each call.
    EXPECT_EQ(errors.size(), 4U);
    EXPECT_EQ(check_plan_addresses(rows, {true, false}, host, errors), 1);
    EXPECT_EQ(errors.size(), 3U);

    const Ipv4Bytes mask15{255, 254, 0, 0};
    Hearing hearing;
    hearing.devices = {{0xa1, {198, 18, 0, 11}, mask15, 0, 1},
                       {0xa2, {198, 18, 0, 12}, mask15, 0, 1},
                       {0xa3, {198, 18, 0, 13}, mask15, 0, 1}};
    ASSERT_EQ(parse_plan("uid,ip,mask\n"
                         "a1,198.18.0.12/15,\n"   // a2's address, but a2 moves away
                         "a2,198.18.0.11/15,\n"   // the swap
                         "b9,198.18.0.14/15,\n"   // not heard: nothing sent, no conflict
                         "a3,198.18.0.13/15,\n",  // unchanged
                         rows, errors),
              0);
    EXPECT_EQ(check_plan_against_heard(diff_plan(rows, hearing), hearing, {}, errors), 0);
    ASSERT_EQ(parse_plan("uid,ip,mask\na1,198.18.0.13/15,\n", rows, errors), 0);
    EXPECT_EQ(check_plan_against_heard(diff_plan(rows, hearing), hearing, {}, errors), 1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(plan_error_text(errors[0]),
              "line 2: ip: 198.18.0.13 is announced by another device, a3 (--force gives it anyway)");
    EXPECT_EQ(check_plan_against_heard(diff_plan(rows, hearing), hearing, {false, true}, errors), 0);
}

// A row that turns DHCP on without an address: one change of DHCP on then
// the root IP, nothing to verify, no after-address; the checks that need an
// address pass it by, and the commands that compare addresses refuse it.
TEST(CtlPlan, DhcpRowWithoutAnAddress) {
    const Ipv4Bytes mask15{255, 254, 0, 0};
    const std::vector<HostAddress> host = {{{198, 51, 100, 1}, {255, 255, 255, 0}, "eth1", true}};
    const std::vector<LocalInterface> interfaces = {{"eth1", "198.51.100.1", {255, 255, 255, 0}}};
    Hearing hearing;
    hearing.devices = {{0xa1, {198, 18, 0, 11}, mask15, 0, 1}, {0xa2, {198, 18, 0, 12}, mask15, 0, 1}};
    std::vector<PlanRow> rows;
    std::vector<PlanError> errors;
    // a2 takes the address a1 announces now: a1 holds it until DHCP moves it.
    ASSERT_EQ(check_plan("uid,ip,mask,root_ip,dhcp\na1,,,198.51.100.9/24,on\na2,198.18.0.11/15,,,\n", {},
                         host, rows, errors),
              PlanCheck::ok);
    std::vector<ChangeOutcome> changes;
    EXPECT_EQ(plan_row_changes(rows, hearing, interfaces, {}, changes, errors), 1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].line, 3U);
    // Drops a2's row, so that what remains is the DHCP row alone and can be planned.
    rows.pop_back();

    ASSERT_EQ(plan_row_changes(rows, hearing, interfaces, {}, changes, errors), 0);
    ASSERT_EQ(changes.size(), 1U);
    // A reference into the vector, so the outcome set further down is the one printed. It holds
    // only as long as changes is not resized.
    ChangeOutcome& row = changes[0];
    EXPECT_EQ(row.outcome, Outcome::not_started);
    // The order of the two matters to the test: DHCP goes on first and the root IP follows.
    const std::vector<Order> orders = orders_of(row.change);
    ASSERT_EQ(orders.size(), 2U);
    EXPECT_EQ(orders[0].action, Action::dhcp_on);
    EXPECT_EQ(orders[1].action, Action::set_root_ip);
    EXPECT_FALSE(announces_result(row.change));
    // Kept with its leading space and parentheses, as the text lines end with it. The JSON has the
    // bare words, so the check below cuts two characters from the front and one from the end,
    // three in all.
    const std::string note = " (DHCP gives the address, which is not announced: nothing is verified)";
    EXPECT_EQ(row_plan_text(row),
              "line 2 a1: change 198.18.0.11/255.254.0.0 -> DHCP (root "
              "198.51.100.9/255.255.255.0) on eth1" +
                  note);
    const auto plan = sampled(row_json(row, true));
    EXPECT_EQ(plan["plan"], "change");
    EXPECT_TRUE(plan["after"].is_null());
    EXPECT_EQ(plan["dhcp"], "on");
    EXPECT_EQ(plan["note"], note.substr(2, note.size() - 3));

    // Both orders are entered as sent but not applicable for verifying, which is what makes
    // \"verified\" null below instead of true or false, even though the row is applied.
    row.orders = {{Action::dhcp_on, {}, Verified::not_applicable},
                  {Action::set_root_ip, {}, Verified::not_applicable}};
    row.outcome = Outcome::done;
    EXPECT_EQ(row_outcome_text(row),
              "line 2 a1: applied 198.18.0.11/255.254.0.0 -> DHCP (root 198.51.100.9/255.255.255.0)" + note);
    const auto result = sampled(row_json(row, false));
    EXPECT_EQ(result["state"], "applied");
    EXPECT_TRUE(result["after"].is_null());
    EXPECT_TRUE(result["verified"].is_null());

    // Not heard: found nowhere, so no note either.
    EXPECT_EQ(row_plan_text(row_change(diff_plan(rows, Hearing{})[0], interfaces)), "line 2 a1: not found");

    // Emptied by hand, so the one error counted below can only come from require_addresses.
    errors.clear();
    // The second argument is the command's name, which goes into the message as it stands.
    EXPECT_EQ(require_addresses(rows, "keep", errors), 1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(
        plan_error_text(errors[0]),
        "line 2: no ip: keep compares the address announced with the row's; dhcp on without ip is for apply");
}

// One check shows every problem: the rows that cannot be read, and the
// addresses of those that can, together in line order, each of its kind; the
// rows read come back for the scan.
TEST(CtlPlan, EveryProblemOfAPlanInOneCheck) {
    const std::vector<HostAddress> host = {{{198, 51, 100, 1}, {255, 255, 255, 0}, "eth1", true}};
    std::vector<PlanRow> rows;
    std::vector<PlanError> errors;
    // The result is invalid although two rows are merely refused: a row that cannot be read
    // outweighs them. With refused addresses alone the same call gives refused, as shown further
    // down.
    EXPECT_EQ(check_plan("uid,ip,mask\n"
                         "a1,127.0.0.9/8,\n"       // refused
                         "zz,198.18.0.21/15,\n"    // unread
                         "a3,198.18.0.22/15,\n"    // good
                         "a4,198.51.100.1/24,\n",  // this PC's, refused
                         {}, host, rows, errors),
              PlanCheck::invalid);
    std::vector<std::pair<std::size_t, PlanProblem>> found;
    for (const auto& error : errors) {
        found.emplace_back(error.line, error.problem);
    }
    EXPECT_EQ(found, (std::vector<std::pair<std::size_t, PlanProblem>>{
                         {2, PlanProblem::refused}, {3, PlanProblem::syntax}, {5, PlanProblem::refused}}));
    // Four rows less the unread one. Refused rows stay in the list, so its size does not tell how
    // many rows may be applied.
    EXPECT_EQ(rows.size(), 3U);
    EXPECT_EQ(plan_problems_words(errors), "1 error(s), 2 address(es) refused");
    EXPECT_EQ(check_plan("uid,ip,mask\na1,127.0.0.9/8,\n", {}, host, rows, errors), PlanCheck::refused);
    EXPECT_EQ(check_plan("uid,ip,mask\na1,198.18.0.21/15,\n", {}, host, rows, errors), PlanCheck::ok);
    EXPECT_TRUE(errors.empty());

    // After the scan, an address taken is its own kind.
    const Ipv4Bytes mask15{255, 254, 0, 0};
    Hearing hearing;
    hearing.devices = {{0xa1, {198, 18, 0, 11}, mask15, 0, 1}, {0xa3, {198, 18, 0, 13}, mask15, 0, 1}};
    ASSERT_EQ(parse_plan("uid,ip,mask\na1,198.18.0.13/15,\n", rows, errors), 0);
    std::vector<ChangeOutcome> changes;
    EXPECT_EQ(plan_row_changes(rows, hearing, {{"eth1", "198.18.0.1", mask15, 1}}, {}, changes, errors), 1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].problem, PlanProblem::taken);
    EXPECT_EQ(plan_problems_words(errors), "1 address(es) taken");
}

// list --csv and the page write the plan apply reads; read back, it changes nothing.
TEST(CtlPlan, TheListsCsvIsAPlanThatChangesNothing) {
    const Ipv4Bytes mask15{255, 254, 0, 0};
    Hearing hearing;
    // A uid of full length and a short one, with different masks, so that both must survive being
    // written and read back. A digit lost from the first would turn its row into not found.
    hearing.devices = {{0xa1b2c3d400000001ULL, {198, 18, 0, 11}, mask15, 0, 1},
                       {0xa2, {198, 18, 0, 12}, {255, 255, 255, 0}, 0, 1}};
    // The header constant brings its own line end, as does each row, so the pieces are joined with
    // nothing between them.
    std::string csv = PLAN_CSV_HEADER;
    for (const auto& device : hearing.devices) {
        csv += plan_csv_row(device.uid, device.address, device.mask);
    }
    EXPECT_EQ(csv, "uid,ip,mask\na1b2c3d400000001,198.18.0.11,255.254.0.0\na2,198.18.0.12,255.255.255.0\n");
    std::vector<PlanRow> rows;
    std::vector<PlanError> errors;
    ASSERT_EQ(parse_plan(csv, rows, errors), 0);
    for (const auto& plan : diff_plan(rows, hearing)) {
        EXPECT_EQ(plan.verdict, RowVerdict::unchanged) << plan.row.line;
    }
}

// Two devices on one address, or one on this PC's address, would make apply
// refuse the whole CSV: those rows go out as comments that say why, and what
// is left is still a plan that apply takes and that changes nothing.
TEST(CtlPlan, TheListsCsvLeavesOutRowsThatApplyWouldRefuse) {
    const Ipv4Bytes mask15{255, 254, 0, 0};
    Hearing hearing;
    // a1 and a2 share an address, a3 sits on this PC's own, and a4 is only in the same subnet as
    // the PC, which is no conflict.
    hearing.devices = {{0xa1, {198, 18, 0, 12}, mask15, 0, 1},
                       {0xa2, {198, 18, 0, 12}, mask15, 0, 1},
                       {0xa3, {198, 51, 100, 1}, {255, 255, 255, 0}, 0, 1},
                       {0xa4, {198, 51, 100, 7}, {255, 255, 255, 0}, 0, 1}};
    const std::vector<HostAddress> host = {{{198, 51, 100, 1}, {255, 255, 255, 0}, "eth1", true}};
    std::string csv = PLAN_CSV_HEADER;
    for (const auto& device : hearing.devices) {
        // The list passed in includes the device itself, so its own entry must not count as
        // another device on the address; a4 would otherwise be left out too.
        csv += plan_csv_row(device.uid, device.address, device.mask,
                            device_conflicts(device.uid, device.address, hearing.devices, host));
    }
    // Both holders of the shared address are left out, not just the second: keeping either would
    // mean choosing which device is the rightful one.
    EXPECT_EQ(
        csv,
        "uid,ip,mask\n"
        "# left out, duplicate_ip: another device announces the same IP address: a1,198.18.0.12,255.254.0.0\n"
        "# left out, duplicate_ip: another device announces the same IP address: a2,198.18.0.12,255.254.0.0\n"
        "# left out, local_address: the device's IP address is one of this PC's own: "
        "a3,198.51.100.1,255.255.255.0\n"
        "a4,198.51.100.7,255.255.255.0\n");
    std::vector<PlanRow> rows;
    std::vector<PlanError> errors;
    ASSERT_EQ(parse_plan(csv, rows, errors), 0);
    // Run under the default rules, with neither force nor the link-local permission, so the
    // remaining plan needs no option to be accepted.
    ASSERT_EQ(check_plan_addresses(rows, AddressRules{}, host, errors), 0);
    // One row of four: the reader passes over the three comment lines, though each still holds the
    // row's fields for a person to read.
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].uid, 0xa4U);
}

}  // namespace
}  // namespace devip::ctl
