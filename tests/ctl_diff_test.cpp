// devipctl diff and the NetBox import: the comparison of plan rows with the
// devices heard as a table of fleets, each state's line and record, and the
// NetBox CSV both ways (written from the devices, read back as a plan).

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ctl/core/diff.hpp"
#include "ctl/core/netbox.hpp"
#include "ctl/core/plan.hpp"
#include "discovery/device_table.hpp"
#include "support/json_samples.hpp"

namespace devip::ctl {
namespace {

using devip::testing::sampled;

const Ipv4Bytes MASK15 = {255, 254, 0, 0};
// The order matters: the number after the mask in a HeardDevice is an index into this list, so 0
// is eth1 and 1 is eth2. Swapping the two entries would change the expected interface names and
// the order of unexpected devices.
const std::vector<LocalInterface> INTERFACES = {{"eth1", "198.51.100.1", {255, 255, 255, 0}},
                                                {"eth2", "203.0.113.1", {255, 255, 255, 128}}};

// Parses a plan that the test takes for good. It uses EXPECT, not ASSERT, because a fatal
// assertion cannot be used in a function that returns a value; after a parse error the caller goes
// on with whatever rows were filled in.
std::vector<PlanRow> rows_of(const std::string& plan) {
    std::vector<PlanRow> rows;
    std::vector<PlanError> errors;
    // The message is built only when the check fails, and it guards against an empty error list
    // before it reads the first one.
    EXPECT_EQ(parse_plan(plan, rows, errors), 0) << (errors.empty() ? "" : plan_error_text(errors[0]));
    return rows;
}

// "a1 matched 2": a device's UID, state and plan line (0: none), one per word group.
std::string states_text(const std::vector<DeviceDiff>& diffs) {
    // Keeps the order of the diffs, so comparing this text also checks how diff_fleet sorts its
    // result, not just what it found.
    std::string text;
    for (const auto& diff : diffs) {
        text += (text.empty() ? "" : ", ") + uid_text(diff.uid) + " " + diff_state_name(diff.state) + " " +
                std::to_string(diff.line);
    }
    return text;
}

TEST(CtlDiff, StateTable) {
    struct FleetCase {
        const char* name;
        const char* plan;
        std::vector<HeardDevice> heard;
        const char* states;
        int exit_status;
    };
    const FleetCase cases[] = {
        {"every row matched",
         "uid,ip,mask\na1,198.18.0.11/15,\na2,198.18.0.12/15,\n",
         {{0xa2, {198, 18, 0, 12}, MASK15, 1, 1}, {0xa1, {198, 18, 0, 11}, MASK15, 0, 1}},
         "a1 matched 2, a2 matched 3",
         EXIT_OK},
        {"the same address with another mask differs",
         "uid,ip,mask\na1,198.18.0.11/16,\n",
         {{0xa1, {198, 18, 0, 11}, MASK15, 0, 1}},
         "a1 differs 2",
         EXIT_FAILED},
        {"another address differs",
         "uid,ip,mask\n# first\na1,198.18.0.50/15,\n",
         {{0xa1, {198, 18, 0, 11}, MASK15, 0, 1}},
         "a1 differs 3",
         EXIT_FAILED},
        {"nothing heard: every row missing",
         "uid,ip,mask\na1,198.18.0.11/15,\na2,198.18.0.12/15,\n",
         {},
         "a1 missing 2, a2 missing 3",
         EXIT_FAILED},
        {"devices in no row: unexpected, after the rows, by interface then address",
         "uid,ip,mask\na1,198.18.0.11/15,\n",
         {{0xb3, {198, 18, 0, 9}, MASK15, 1, 1},
          {0xa1, {198, 18, 0, 11}, MASK15, 0, 1},
          {0xb2, {198, 18, 0, 30}, MASK15, 0, 1},
          {0xb1, {198, 18, 0, 20}, MASK15, 0, 1}},
         "a1 matched 2, b1 unexpected 0, b2 unexpected 0, b3 unexpected 0",
         EXIT_FAILED},
        {"one of each",
         "uid,ip,mask\na1,198.18.0.11/15,\na2,198.18.0.50/15,\na3,198.18.0.13/15,\n",
         {{0xa4, {198, 18, 0, 14}, MASK15, 0, 1},
          {0xa2, {198, 18, 0, 12}, MASK15, 0, 1},
          {0xa1, {198, 18, 0, 11}, MASK15, 0, 1}},
         "a1 matched 2, a2 differs 3, a3 missing 4, a4 unexpected 0",
         EXIT_FAILED},
    };
    for (const auto& each : cases) {
        Hearing hearing;
        hearing.devices = each.heard;
        // The last argument, this PC's own addresses, is empty here because only states and lines
        // are compared; conflicts have a test of their own.
        const auto diffs = diff_fleet(rows_of(each.plan), hearing, INTERFACES, {});
        EXPECT_EQ(states_text(diffs), each.states) << each.name;
        // Only a fleet with every row matched and nothing unexpected gives EXIT_OK. A single
        // differing, missing or unexpected entry is enough for EXIT_FAILED.
        EXPECT_EQ(diff_exit_status(diff_tally(diffs)), each.exit_status) << each.name;
    }
}

TEST(CtlDiff, ConflictsAmongEveryDeviceHeard) {
    // A row's device whose address an unexpected device announces too; one at this PC's address.
    Hearing hearing;
    hearing.devices = {{0xa1, {198, 18, 0, 11}, MASK15, 0, 1},
                       {0xb1, {198, 18, 0, 11}, MASK15, 0, 1},
                       {0xb2, {198, 51, 100, 1}, {255, 255, 255, 0}, 0, 1}};
    const std::vector<HostAddress> host = {{{198, 51, 100, 1}, {255, 255, 255, 0}, "eth1", true}};
    const auto diffs = diff_fleet(rows_of("uid,ip,mask\na1,198.18.0.11/15,\na9,198.18.0.19/15,\n"), hearing,
                                  INTERFACES, host);
    // Fatal, because the checks below index diffs[0] to diffs[3] and rely on this order.
    ASSERT_EQ(states_text(diffs), "a1 matched 2, a9 missing 3, b1 unexpected 0, b2 unexpected 0");
    EXPECT_EQ(conflict_names(diffs[0].conflicts),
              (std::vector<std::string>{"duplicate_ip", "no_local_subnet"}));
    // The row of a9 was not heard, so there is no announced address that could conflict with
    // anything.
    EXPECT_TRUE(diffs[1].conflicts.empty());
    EXPECT_EQ(conflict_names(diffs[2].conflicts),
              (std::vector<std::string>{"duplicate_ip", "no_local_subnet"}));
    EXPECT_EQ(conflict_names(diffs[3].conflicts), std::vector<std::string>{"local_address"});
    // Conflicts alone are no difference.
    EXPECT_EQ(diff_tally(diffs), (DiffTally{1, 0, 1, 2}));
}

// One fleet gives each of the four states once, and both output forms are checked against it. a4
// sits in eth1's own subnet at a free address, so it is the one heard device without a conflict.
TEST(CtlDiff, LineAndRecordOfEachState) {
    Hearing hearing;
    hearing.devices = {{0xa1, {198, 18, 0, 11}, MASK15, 0, 1},
                       {0xa2, {198, 18, 0, 12}, MASK15, 1, 1},
                       {0xa4, {198, 51, 100, 4}, {255, 255, 255, 0}, 0, 1}};
    const auto diffs = diff_fleet(
        rows_of("uid,ip,mask\na1,198.18.0.11/15,\na2,198.18.0.50,255.255.0.0\na3,198.18.0.13/15,\n"), hearing,
        INTERFACES, {{{198, 51, 100, 1}, {255, 255, 255, 0}, "eth1", true}});
    // The loop below reads lines[i] and records[i] for each diff, so any other count must stop the
    // test before it indexes past those arrays.
    ASSERT_EQ(diffs.size(), 4U);
    // A planned device starts with its plan line, while an unexpected one has none and starts with
    // its UID. Conflicts follow after "  ! ", and that tail is left out when there are none.
    const char* const lines[] = {
        "line 2 a1: matched 198.18.0.11/255.254.0.0 on eth1  ! no_local_subnet",
        "line 3 a2: differs, plan 198.18.0.50/255.255.0.0, heard 198.18.0.12/255.254.0.0 on eth2  ! "
        "no_local_subnet",
        "line 4 a3: missing 198.18.0.13/255.254.0.0",
        "a4: unexpected 198.51.100.4/255.255.255.0 on eth1",
    };
    // The keys stay the same in every state, and what does not apply is null: heard and interface
    // for a missing row, line and planned for an unexpected device. Conflicts are an empty array,
    // not null, when there are none.
    const char* const records[] = {
        R"({"type":"diff_row","schema":1,"line":2,"uid":"a1","state":"matched","planned":{"ip":"198.18.0.11","mask":"255.254.0.0"},"heard":{"ip":"198.18.0.11","mask":"255.254.0.0"},"interface":"eth1","conflicts":["no_local_subnet"]})",
        R"({"type":"diff_row","schema":1,"line":3,"uid":"a2","state":"differs","planned":{"ip":"198.18.0.50","mask":"255.255.0.0"},"heard":{"ip":"198.18.0.12","mask":"255.254.0.0"},"interface":"eth2","conflicts":["no_local_subnet"]})",
        R"({"type":"diff_row","schema":1,"line":4,"uid":"a3","state":"missing","planned":{"ip":"198.18.0.13","mask":"255.254.0.0"},"heard":null,"interface":null,"conflicts":[]})",
        R"({"type":"diff_row","schema":1,"line":null,"uid":"a4","state":"unexpected","planned":null,"heard":{"ip":"198.51.100.4","mask":"255.255.255.0"},"interface":"eth1","conflicts":[]})",
    };
    for (std::size_t i = 0; i < diffs.size(); ++i) {
        EXPECT_EQ(diff_text(diffs[i], INTERFACES), lines[i]);
        EXPECT_EQ(sampled(diff_json(diffs[i], INTERFACES)).dump(), records[i]);
    }
    const DiffTally tally = diff_tally(diffs);
    EXPECT_EQ(diff_tally_text(tally), "matched 1, differs 1, missing 1, unexpected 1");
    EXPECT_EQ(
        sampled(diff_summary_json(tally, 2003)).dump(),
        R"({"type":"diff_summary","schema":1,"matched":1,"differs":1,"missing":1,"unexpected":1,"elapsed_ms":2003})");
}

TEST(CtlDiff, RunRefusesABadPlanBeforeListening) {
    // No interface is touched: the plan is refused first, with every error and exit 2.
    struct BadPlan {
        // Given to run_diff as standard input, since the plan path is "-". That path also opens
        // each plan error, hence the "-: line N" in the expected text.
        const char* text;
        bool netbox;
        // Looked for anywhere in the error output, so a case may give only the part that matters
        // to it. The first case spells out both plan errors and the closing count, which shows
        // that reading goes on after the first bad row.
        const char* said;
    };
    const BadPlan cases[] = {
        {"uid,ip,mask\nxyz,198.18.0.11/15,\na2,198.18.0.0/15,\n", false,
         "-: line 2: uid \"xyz\" is not 1 to 16 hex digits\n"
         "-: line 3: ip: 198.18.0.0 is the network address of mask 255.254.0.0\n"
         "devipctl: 2 error(s) in the plan; nothing compared\n"},
        // No device ever announces it; this PC's own address is no refusal, as nothing is sent.
        {"uid,ip,mask\na1,127.0.0.2/8,\na2,198.51.100.1/24,\n", false,
         "-: line 2: ip: 127.0.0.2 is a loopback address (127.0.0.0/8), which no device may have\n"
         "devipctl: 1 address(es) refused in the plan"},
        {"", false, "-: line 1: the plan is empty"},
        // apply's row that DHCP gives its address has none to compare.
        {"uid,ip,mask,dhcp\na1,,,on\n", false,
         "-: line 2: no ip: diff compares the address announced with the row's; dhcp on without ip is for "
         "apply\n"
         "devipctl: 1 error(s) in the plan; nothing compared\n"},
        {"uid,ip,mask\na1,198.18.0.11/15,\n", true, "-: line 1: the header has no \"address\" column"},
    };
    for (const auto& each : cases) {
        DiffRequest request;
        request.plan_path = "-";
        request.netbox = each.netbox;
        // A name no interface is expected to have. The cases still want the plan's own errors, so
        // the plan has to be judged before this name matters.
        request.interfaces = {"no-such-interface"};
        std::istringstream in(each.text);
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(run_diff(request, in, out, err), EXIT_USAGE) << each.text;
        EXPECT_NE(err.str().find(each.said), std::string::npos) << err.str();
        // A refused plan leaves standard output empty, so a program reading the records gets no
        // partial result.
        EXPECT_EQ(out.str(), "");
    }
}

TEST(CtlNetbox, ImportRows) {
    EXPECT_EQ(std::string(NETBOX_CSV_HEADER), "address,status,description\n");
    EXPECT_EQ(netbox_row(0xa1b2c3d400000001ULL, {198, 18, 0, 11}, MASK15, "eth1"),
              "198.18.0.11/15,active,uid=a1b2c3d400000001 interface=eth1\n");
    EXPECT_EQ(netbox_row(0xa2, {198, 51, 100, 7}, {255, 255, 255, 255}, "eth0.100"),
              "198.51.100.7/32,active,uid=a2 interface=eth0.100\n");
    // A name that CSV would split (Windows names an interface by its address; Linux allows commas).
    EXPECT_EQ(netbox_row(0xa3, {198, 18, 0, 13}, MASK15, "lan,\"b\""),
              "198.18.0.13/15,active,\"uid=a3 interface=lan,\"\"b\"\"\"\n");
    struct LeftOut {
        Ipv4Bytes mask;
        std::vector<Conflict> conflicts;
        const char* reason;  // a piece of it; empty: imported
    };
    const LeftOut cases[] = {
        {MASK15, {}, ""},
        {MASK15, {Conflict::no_local_subnet, Conflict::duplicate_uid}, ""},
        {MASK15, {Conflict::duplicate_ip}, "another device"},
        {MASK15, {Conflict::no_local_subnet, Conflict::local_address}, "this PC"},
        {{255, 0, 255, 0}, {}, "its mask 255.0.255.0 is no prefix length"},
    };
    for (const auto& each : cases) {
        const std::string reason = netbox_left_out(each.mask, each.conflicts);
        // An empty piece needs its own exact comparison: find("") succeeds at position 0 in any
        // string, so the search below would accept a reason where none is wanted.
        if (std::string(each.reason).empty()) {
            EXPECT_EQ(reason, "");
        } else {
            EXPECT_NE(reason.find(each.reason), std::string::npos) << reason;
        }
    }
}

// The whole way round: devices to CSV rows, CSV to plan text, plan text to rows, and those rows
// against the same devices. A change to what one side writes, without the other side reading it,
// shows up here as a differing or missing row.
TEST(CtlNetbox, ImportReadBackMatchesTheDevices) {
    Hearing hearing;
    // Three prefix lengths, /15, /24 and /32, and a UID using all 16 hex digits, so that neither
    // is cut short on the way.
    hearing.devices = {{0xa1b2c3d400000001ULL, {198, 18, 0, 11}, MASK15, 0, 1},
                       {0xa2, {198, 51, 100, 7}, {255, 255, 255, 0}, 1, 1},
                       {0xa3, {203, 0, 113, 9}, {255, 255, 255, 255}, 1, 1}};
    std::string csv = NETBOX_CSV_HEADER;
    for (const auto& device : sorted_devices(hearing, INTERFACES)) {
        csv += netbox_row(device.uid, device.address, device.mask, interface_name(device, INTERFACES));
    }
    std::string plan;
    // Starts at a value other than 0, so the check below proves that netbox_plan_text sets the
    // count itself.
    std::size_t skipped = 9;
    std::vector<PlanError> errors;
    ASSERT_EQ(netbox_plan_text(csv, plan, skipped, errors), 0);
    EXPECT_EQ(skipped, 0U);
    const auto diffs = diff_fleet(rows_of(plan), hearing, INTERFACES, {});
    EXPECT_EQ(diff_tally(diffs), (DiffTally{3, 0, 0, 0})) << plan;
}

TEST(CtlNetbox, ExportTable) {
    struct ExportCase {
        const char* name;
        const char* netbox;
        // A row that names no device becomes an empty line in the plan instead of vanishing, so
        // each remaining row keeps the line number it has in the export.
        const char* plan;  // the plan text made of it, when it is read
        // Counts the rows left out because their description holds no uid=. A blank line in the
        // export is not counted.
        std::size_t skipped;
        std::vector<std::string> errors;  // "line N: ..." in order, when it is not
    };
    const ExportCase cases[] = {
        {"the import as list --netbox writes it",
         "address,status,description\n198.18.0.11/15,active,uid=a1 interface=eth1\n",
         "uid,ip,mask\na1,198.18.0.11/15,\n",
         0,
         {}},
        {"NetBox's export: its columns and labels, a byte order mark, CRLF, quotes, other hosts",
         "\xEF\xBB\xBFID,IP Address,VRF,Status,Description\r\n"
         "17,198.18.0.11/15,,Active,\"devip: uid=A1 interface=eth1, rack 4\"\r\n"
         "18,198.51.100.1/24,,Active,the router\r\n"
         "19,198.18.0.12/15,,Reserved,xuid=a9 is no uid\r\n"
         "\r\n"
         "20,198.18.0.13/15,,Deprecated,\tuid=a3\r\n",
         "uid,ip,mask\nA1,198.18.0.11/15,\n\n\n\na3,198.18.0.13/15,\n",
         2,
         {}},
        {"description before address, upper-case header",
         "DESCRIPTION,ADDRESS\nuid=a1,198.18.0.11/15\n",
         "uid,ip,mask\na1,198.18.0.11/15,\n",
         0,
         {}},
        {"a plain plan is no export",
         "uid,ip,mask\na1,198.18.0.11/15,\n",
         "",
         0,
         {"line 1: the header has no \"address\" column (a NetBox IP-address export has both)"}},
        {"no description column",
         "address,status\n198.18.0.11/15,active\n",
         "",
         0,
         {"line 1: the header has no \"description\" column (a NetBox IP-address export has both)"}},
        {"no row names a device",
         "address,status,description\n198.51.100.1/24,active,the router\n",
         "",
         1,
         {"line 2: no row's description holds uid="}},
        {"empty", "", "", 0, {"line 1: the export is empty"}},
        {"rows that are no CSV or too short, each by its line",
         "address,status,description\n198.18.0.11/15,active\n\"198.18.0.12/15,active,uid=a2\n"
         "198.18.0.13/15,active,uid=a3\n",
         "",
         0,
         {"line 2: 2 fields where the header has 3", "line 3: field 1: a quote is not closed"}},
    };
    for (const auto& each : cases) {
        std::string plan;
        std::size_t skipped = 0;
        std::vector<PlanError> errors;
        const int read = netbox_plan_text(each.netbox, plan, skipped, errors);
        std::vector<std::string> said;
        for (const auto& error : errors) {
            said.push_back(plan_error_text(error));
        }
        // Compares the full list, so an extra error or a changed order fails the case as well.
        EXPECT_EQ(said, each.errors) << each.name;
        EXPECT_EQ(read, each.errors.empty() ? 0 : 1) << each.name;
        // The plan text and the skipped count are compared only for an export that was read.
        if (each.errors.empty()) {
            EXPECT_EQ(plan, each.plan) << each.name;
            EXPECT_EQ(skipped, each.skipped) << each.name;
        }
    }
}

TEST(CtlNetbox, PlanErrorsNameTheExportsLines) {
    std::string plan;
    std::size_t skipped = 0;
    std::vector<PlanError> errors;
    ASSERT_EQ(netbox_plan_text("address,status,description\n198.51.100.1/24,active,router\n"
                               "198.18.0.0/15,active,uid=a1\n198.18.0.12/15,active,uid=xyz\n",
                               plan, skipped, errors),
              0);
    std::vector<PlanRow> rows;
    ASSERT_EQ(parse_plan(plan, rows, errors), 1);
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_EQ(plan_error_text(errors[0]),
              "line 3: ip: 198.18.0.0 is the network address of mask 255.254.0.0");
    EXPECT_EQ(plan_error_text(errors[1]), "line 4: uid \"xyz\" is not 1 to 16 hex digits");
}

}  // namespace
}  // namespace devip::ctl
