// devipctl's input: TARGET, ADDRESS/MASK and A/P as tables, and the command
// line's refusals, which must come before anything is sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ctl/commands/cli.hpp"
#include "ctl/core/conflicts.hpp"
#include "ctl/core/input.hpp"
#include "ctl/core/scan.hpp"

namespace devip::ctl {
namespace {

// One row gives the two words a user would type and what must come back. Rows with ok false leave
// both expected values as empty braces; they are not compared, because a refusal is checked by its
// text and by the outputs staying as they were.
struct AddressCase {
    const char* address;
    // Empty when the row gives no separate mask; the mask must then come from a /prefix in the
    // address, or the row expects a refusal.
    const char* mask;
    bool ok;
    Ipv4Bytes expected_address;
    Ipv4Bytes expected_mask;
    const char* error_names;  // a piece of the refusal that names the value
};

// Runs each row through parse_address_and_mask, which returns 0 for accepted and 1 for refused.
// The checks are of the non-fatal kind, so one bad row does not hide the rows after it.
TEST(CtlInput, AddressMaskAndPrefixTable) {
    const AddressCase cases[] = {
        {"198.18.5.5", "255.255.0.0", true, {198, 18, 5, 5}, {255, 255, 0, 0}, ""},
        {"198.18.5.5/16", "", true, {198, 18, 5, 5}, {255, 255, 0, 0}, ""},
        {"198.18.5.5/0", "", true, {198, 18, 5, 5}, {0, 0, 0, 0}, ""},
        {"198.18.5.5/32", "", true, {198, 18, 5, 5}, {255, 255, 255, 255}, ""},
        {"198.18.5.4/31", "", true, {198, 18, 5, 4}, {255, 255, 255, 254}, ""},  // no network address in a
                                                                                 // /31
        {"198.18.5.5/33", "", false, {}, {}, "prefix length \"33\""},
        {"198.18.5.5/", "", false, {}, {}, "prefix length \"\""},
        {"198.18.5.5/-1", "", false, {}, {}, "prefix length \"-1\""},
        {"198.18.5.5/016", "", false, {}, {}, "prefix length \"016\""},
        {"198.18.5.5/16", "255.255.0.0", false, {}, {}, "only one"},
        {"198.18.5.5", "", false, {}, {}, "no mask for 198.18.5.5"},
        {"198.18.5", "255.255.0.0", false, {}, {}, "address \"198.18.5\""},
        {"198.18.5.256", "255.255.0.0", false, {}, {}, "address \"198.18.5.256\""},
        {" 198.18.5.5", "255.255.0.0", false, {}, {}, "address \" 198.18.5.5\""},
        {"198.18.5.5x/16", "", false, {}, {}, "address \"198.18.5.5x\""},
        {"198.18.5.5", "255.255.0.256", false, {}, {}, "mask \"255.255.0.256\""},
        {"198.18.5.5", "255.0.255.0", false, {}, {}, "mask 255.0.255.0 is not contiguous"},
        {"198.18.5.5", "0.255.255.255", false, {}, {}, "mask 0.255.255.255 is not contiguous"},
        {"198.18.0.0", "255.255.0.0", false, {}, {}, "198.18.0.0 is the network address"},
        {"198.18.0.0/15", "", false, {}, {}, "198.18.0.0 is the network address of mask 255.254.0.0"},
        {"198.18.255.255/16", "", false, {}, {}, "198.18.255.255 is the broadcast address"},
        {"198.19.255.255", "255.254.0.0", false, {}, {}, "broadcast address"},
        {"0.0.0.0/0", "", false, {}, {}, "network address"},
    };
    for (const auto& c : cases) {
        Ipv4Bytes address{9, 9, 9, 9};
        Ipv4Bytes mask{9, 9, 9, 9};
        std::string error;
        const int result = parse_address_and_mask(c.address, c.mask, address, mask, error);
        SCOPED_TRACE(std::string(c.address) + " " + c.mask);
        if (c.ok) {
            EXPECT_EQ(result, 0) << error;
            EXPECT_EQ(address, c.expected_address);
            EXPECT_EQ(mask, c.expected_mask);
        } else {
            EXPECT_EQ(result, 1);
            // Only a piece of the message is looked for, so the wording around it may change.
            // Refusal rows need a non-empty piece, since an empty one is found in any text.
            EXPECT_NE(error.find(c.error_names), std::string::npos) << error;
            EXPECT_EQ(address, (Ipv4Bytes{9, 9, 9, 9})) << "a refusal leaves the outputs alone";
            EXPECT_EQ(mask, (Ipv4Bytes{9, 9, 9, 9}));
        }
    }
}

// Checks the mask rule from both sides: what prefix_mask builds must be accepted by
// is_contiguous_mask, and a sweep over one octet shows that the latter does not accept too much.
TEST(CtlInput, EveryPrefixGivesAContiguousMaskAndNoOtherMaskIs) {
    EXPECT_EQ(prefix_mask(0), (Ipv4Bytes{0, 0, 0, 0}));
    // Fifteen bits fill the first octet and seven bits of the second: 11111110 is 254. Prefixes 0
    // and 32 are the ends of the range, where a shift by the full width of a 32-bit word would be
    // undefined.
    EXPECT_EQ(prefix_mask(15), (Ipv4Bytes{255, 254, 0, 0}));
    EXPECT_EQ(prefix_mask(32), (Ipv4Bytes{255, 255, 255, 255}));
    std::size_t contiguous = 0;
    for (unsigned p = 0; p <= 32; ++p) {
        EXPECT_TRUE(is_contiguous_mask(prefix_mask(p))) << p;
    }
    // Of all masks with one octet free, only the 9 prefix masks are contiguous.
    for (unsigned octet = 0; octet < 256; ++octet) {
        // The third octet runs through its 256 values. The ones that keep the set bits together
        // are 0, 128, 192, 224, 240, 248, 252, 254 and 255, which are the masks of /16 to /24.
        contiguous += is_contiguous_mask({255, 255, static_cast<std::uint8_t>(octet), 0}) ? 1 : 0;
    }
    EXPECT_EQ(contiguous, 9U);
}

// One row of target text and its reading. by_uid says which of uid and address carries the value;
// on a refused row the last three fields are not compared.
struct TargetCase {
    const char* text;
    bool ok;
    bool by_uid;
    std::uint64_t uid;
    Ipv4Bytes address;
};

TEST(CtlInput, TargetTable) {
    // A UID is one to sixteen hexadecimal digits in either case, without 0x, so the word 12 used
    // by the command-line tests means 0x12. Seventeen digits are refused for their length, even
    // though the leading zeros would keep the value at 1. A dotted word must be a full IPv4
    // address.
    const TargetCase cases[] = {
        {"fedcba9876543210", true, true, 0xfedcba9876543210ULL, {}},
        {"FEDCBA9876543210", true, true, 0xfedcba9876543210ULL, {}},
        {"1", true, true, 1, {}},
        {"0", true, true, 0, {}},
        {"00000000000000001", false, false, 0, {}},  // 17 digits
        {"ffffffffffffffff", true, true, ~0ULL, {}},
        {"0x12", false, false, 0, {}},
        {"12g", false, false, 0, {}},
        {"", false, false, 0, {}},
        {"-1", false, false, 0, {}},
        {"198.18.0.11", true, false, 0, {198, 18, 0, 11}},
        {"198.18.0", false, false, 0, {}},
        {"198.18.0.11.", false, false, 0, {}},
    };
    for (const auto& c : cases) {
        Target target;
        std::string error;
        SCOPED_TRACE(c.text);
        // Fatal, unlike the checks in the address table: after a wrong verdict the fields of
        // target say nothing useful, so the test ends here.
        ASSERT_EQ(parse_target(c.text, target, error), c.ok ? 0 : 1) << error;
        if (c.ok) {
            EXPECT_EQ(target.by_uid, c.by_uid);
            // Compared for address rows too, where it must be 0; likewise the address must be
            // empty for a UID. A parser that filled in both forms would fail here.
            EXPECT_EQ(target.uid, c.uid);
            EXPECT_EQ(target.address, c.address);
        } else {
            // The refusal must quote the text as it was given. For the empty row that means a bare
            // pair of quotation marks, so the user still sees which word was empty.
            EXPECT_NE(error.find(std::string("\"") + c.text + "\""), std::string::npos) << error;
        }
    }
    EXPECT_EQ(uid_text(0xfedcba9876543210ULL), "fedcba9876543210");
    // No padding to sixteen digits: the text is as short as the value allows, and parse_target
    // reads it back to the same UID.
    EXPECT_EQ(uid_text(0x1234), "1234");
}

// The near miss named after a mistyped word: within the edits allowed, the
// nearest, and among equals the one the word begins.
TEST(CtlInput, NearestWordTable) {
    const std::vector<std::string> states = {"on", "off"};
    const std::vector<std::string> options = {"--json", "--window", "--interface", "--dry-run", "--jobs"};
    // Each row gives the typed word, the words it may have meant, the edit limit and the expected
    // suggestion. For \"--jsno\" a swap of neighbours counts as one edit, so it stays within a
    // limit of 1; counted as two replacements it would get no suggestion.
    const struct {
        std::string word;
        // A reference, so rows share the two lists above instead of copying them. The lists are
        // named locals declared before the table and outlive it.
        const std::vector<std::string>& candidates;
        // The largest distance still taken as a near miss. \"OFF\" needs three replacements to
        // become \"off\", because case counts as a difference, and so a limit of 2 leaves it
        // without a suggestion.
        std::size_t most;
        std::string nearest;
    } cases[] = {
        {"of", states, 2, "off"},  // "on" is as near; "off" goes on from it
        {"onn", states, 2, "on"},
        {"OFF", states, 2, ""},  // three edits away
        {"on", states, 1, ""},   // the word itself is no suggestion
        {"--jsn", options, 1, "--json"},
        {"--jsno", options, 1, "--json"},  // a swap is one edit
        {"--dryrun", options, 2, "--dry-run"},
        {"--job", options, 1, "--jobs"},
        {"--bogus", options, 2, ""},
        {"", options, 2, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nearest_word(c.word, c.candidates, c.most), c.nearest) << c.word;
    }
    // The two UIDs differ in their last digits, 03 against 30: one swap, hence a distance of 1.
    // Against an empty word, as in the next check, the distance is the length of the other word.
    EXPECT_EQ(edit_distance("a1b2c3d400000003", "a1c8fd112cc8de77"), 1U);
    EXPECT_EQ(edit_distance("", "abc"), 3U);
}

// What one in-process run of the command leaves behind, with its two output streams kept apart so
// that a test can tell which of them a message went to.
struct CommandLineRun {
    int status = 0;
    std::string out;
    std::string err;
    std::string line;  // the words, for a failure's message
};

// Calls run_devipctl directly with string streams in place of the terminal. The first word plays
// the program name, so words must begin with \"devipctl\" for the rest to be read as arguments.
CommandLineRun run_command_line(const std::vector<const char*>& words) {
    std::ostringstream out;
    std::ostringstream err;
    CommandLineRun run;
    run.status = run_devipctl(static_cast<int>(words.size()), words.data(), out, err);
    run.out = out.str();
    run.err = err.str();
    for (const char* word : words) {
        // Each word gets a space after it, the last one included. expect_refused relies on this to
        // find \"--json \" as a whole word wherever it stands in the command line.
        run.line += std::string(word) + " ";
    }
    return run;
}

// A refused command line and a piece of the message it must give. Rows that begin or end the piece
// with a newline also pin where that line starts or stops.
struct UsageCase {
    std::vector<const char*> words;
    const char* says;  // a piece of standard error
};

// Exit status 2, nothing on standard output (under --json: the error record
// alone), and standard error saying `c.says` with one pointer to help at the most.
void expect_refused(const UsageCase& c) {
    const auto run = run_command_line(c.words);
    SCOPED_TRACE(run.line);
    EXPECT_EQ(run.status, EXIT_USAGE);
    // Searched in the joined words, trailing space included, so the misspelt \"--jsn\" does not
    // count as a request for JSON and its row must leave standard output empty.
    if (run.line.find("--json ") != std::string::npos) {
        EXPECT_EQ(run.out.rfind(R"({"type":"error","schema":1,"message":)", 0), 0U) << run.out;
        // The first newline must be the last character, which means exactly one record. Empty
        // output would pass this check by itself, as 0 - 1 wraps round to npos, but the check
        // above it has already failed then.
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
    } else {
        EXPECT_EQ(run.out, "");
    }
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // Newline is the one control character let through; tab, carriage return, escape and 0x7f are
    // not. Where char is signed, the bytes of UTF-8 text outside ASCII are negative, and the test
    // for ch >= 0 keeps them from being taken for control characters.
    EXPECT_TRUE(std::none_of(run.err.begin(), run.err.end(),
                             [](char ch) { return (ch >= 0 && ch < 0x20 && ch != '\n') || ch == 0x7f; }))
        << "a control character reached the terminal: " << run.err;
    // The inner search finds the first pointer and the outer one starts a character after it. With
    // no pointer at all, npos + 1 wraps round to 0 and the whole text is searched again, which
    // finds nothing, so none or one passes and two fail.
    EXPECT_EQ(run.err.find("Run devipctl", run.err.find("Run devipctl") + 1), std::string::npos)
        << "one pointer to help at most: " << run.err;
}

// A mistyped command gets the nearest one named (only when it is near), and a
// usage error within a command points to that command's help.
TEST(CtlCommandLine, MistypedCommandsAndTheHelpAnErrorPointsTo) {
    // The distance decides between a suggestion and the full list: \"lst\" is one edit from list
    // and gets it named, while \"ls\" is two away and gets the commands listed. The help named in
    // the pointer follows how far parsing got: a known command gives its own help, otherwise the
    // general one. --verify-ms under list is a correct option of another command, so nothing is
    // suggested for it.
    const UsageCase cases[] = {
        {{"devipctl", "lst"}, "devipctl: unknown command \"lst\"; did you mean list?\n"},
        {{"devipctl", "sett-ip", "12", "198.18.1.1/16"},
         "unknown command \"sett-ip\"; did you mean set-ip?\n"},
        {{"devipctl", "set-rot-ip"}, "did you mean set-root-ip?\n"},
        {{"devipctl", "dhpc"}, "did you mean dhcp?\n"},  // two letters swapped: one edit
        {{"devipctl", "aply", "plan.csv"}, "did you mean apply?\n"},
        {{"devipctl", "--json", "wacth"}, "did you mean watch?\n"},
        {{"devipctl", "ls"},
         "unknown command \"ls\"; the commands are list, set-ip, set-root-ip, dhcp, serve, "
         "apply, diff, watch, keep, doctor, log-check, version\n"},
        {{"devipctl", "frobnicate"}, "unknown command \"frobnicate\"; the commands are list, "},
        {{"devipctl"}, "\nRun devipctl --help for the usage.\n"},
        {{"devipctl", "--bogus"}, "\nRun devipctl --help for the usage.\n"},
        {{"devipctl", "set-ip"}, "TARGET is required\nRun devipctl set-ip --help for the usage.\n"},
        {{"devipctl", "set-ip", "12", "198.18.1.1/16", "--bogus"},
         "\nRun devipctl set-ip --help for the usage.\n"},
        {{"devipctl", "set-root-ip", "12"}, "\nRun devipctl set-root-ip --help for the usage.\n"},
        {{"devipctl", "dhcp", "12", "maybe"}, "\nRun devipctl dhcp --help for the usage.\n"},
        {{"devipctl", "list", "lst"}, "\nRun devipctl list --help for the usage.\n"},
        {{"devipctl", "apply"}, "\nRun devipctl apply --help for the usage.\n"},
        {{"devipctl", "watch", "--vanish-ms", "0"}, "\nRun devipctl watch --help for the usage.\n"},
        {{"devipctl", "doctor", "--window"}, "\nRun devipctl doctor --help for the usage.\n"},
        {{"devipctl", "log-check"}, "FILE is required\nRun devipctl log-check --help for the usage.\n"},
        // A mistyped word or option of a command: the nearest named, nothing named when none is near.
        {{"devipctl", "dhcp", "12", "of"},
         "STATE: \"of\" is not on or off; did you mean off?\nRun devipctl dhcp"},
        {{"devipctl", "dhcp", "12", "onn"}, "\"onn\" is not on or off; did you mean on?\n"},
        {{"devipctl", "list", "--jsn"},
         "devipctl: unknown option --jsn; did you mean --json?\nRun devipctl list --help for the usage.\n"},
        {{"devipctl", "apply", "plan.csv", "--dryrun"}, "unknown option --dryrun; did you mean --dry-run?\n"},
        {{"devipctl", "set-ip", "12", "198.18.1.1/16", "--window=300", "--verfy-ms", "5"},
         "unknown option --verfy-ms; did you mean --verify-ms?\n"},
        {{"devipctl", "list", "--json", "--intreface=eth1"},
         "unknown option --intreface; did you mean --interface?\n"},
        {{"devipctl", "list", "--verify-ms", "5"}, "devipctl: unknown option --verify-ms\nRun devipctl list"},
    };
    for (const auto& c : cases) {
        expect_refused(c);
    }
    // The help each error points to is there.
    for (const char* command : {"set-ip", "dhcp", "apply"}) {
        const auto run = run_command_line({"devipctl", command, "--help"});
        EXPECT_EQ(run.status, EXIT_OK) << command;
        // Asked-for help goes to standard output and exits with EXIT_OK, whereas the usage errors
        // above keep to standard error and EXIT_USAGE.
        EXPECT_NE(run.out.find(std::string("Usage: devipctl ") + command), std::string::npos) << run.out;
    }
}

// Refused on the command line, before any socket: each exits 2 and says why.
TEST(CtlCommandLine, BadUsageExitsTwoWithAReason) {
    const UsageCase cases[] = {
        {{"devipctl", "set-ip", "12"}, "devipctl: ADDRESS is required"},
        {{"devipctl", "set-ip", "12", "198.18.0.0/16"},
         "devipctl: 198.18.0.0 is the network address of mask 255.255.0.0; nothing sent"},
        {{"devipctl", "set-ip", "12zz", "198.18.1.1/16"}, "devipctl: target \"12zz\" is neither"},
        {{"devipctl", "set-ip", "198.18.0.11", "198.18.1.1/16", "--no-scan"},
         "devipctl: --no-scan needs the target's UID, not an address; nothing sent"},
        {{"devipctl", "set-ip", "12", "198.18.1.1/16", "--no-verify", "--verify-ms", "100"},
         "--verify-ms excludes --no-verify"},
        {{"devipctl", "set-root-ip", "12", "198.18.1.1/16", "--verify-ms", "100"},
         "--verify-ms"},  // set-ip's only
        {{"devipctl", "dhcp", "12", "maybe"}, "STATE: \"maybe\" is not on or off\n"},
        {{"devipctl", "dhcp", "12", "on", "198.18.1.1/16"}, "dhcp on takes no address (\"198.18.1.1/16\")"},
        {{"devipctl", "dhcp", "12", "off"}, "dhcp off needs the static ADDRESS [MASK] to use"},
        {{"devipctl", "dhcp", "12", "off", "198.18.1.1", "255.0.255.0"},
         "mask 255.0.255.0 is not contiguous"},
        {{"devipctl", "list", "--window", "0"}, "--window: Value 0 not in range"},
        {{"devipctl", "list", "--csv", "--json"}, "--json excludes --csv"},
        // Addresses no device may get, refused before the scan.
        {{"devipctl", "set-ip", "12", "127.0.0.5/8"},
         "devipctl: 127.0.0.5 is a loopback address (127.0.0.0/8), which no device may have; nothing sent"},
        {{"devipctl", "set-ip", "12", "224.0.0.5/4", "--force"}, "224.0.0.5 is a multicast address"},
        {{"devipctl", "dhcp", "12", "off", "169.254.7.7/16"},
         "169.254.7.7 is link-local (169.254.0.0/16), which a device picks for itself "
         "(--allow-link-local gives it anyway); nothing sent"},
        {{"devipctl", "set-root-ip", "12", "0.1.2.3/8"}, "0.1.2.3 is in 0.0.0.0/8"},
        {{"devipctl", "set-root-ip", "12", "198.18.1.1/16", "--force"},
         "--force"},  // set-ip's and dhcp's only
        {{"devipctl", "list", "--until", "-1"}, "--until: Value -1 not in range"},
        // Input is quoted with its control characters escaped, never sent to the terminal raw.
        {{"devipctl", "set-ip", "\x1b]0;owned\x07", "198.18.1.1/16"},
         "target \"\\x1b]0;owned\\x07\" is neither"},
        {{"devipctl", "set-ip", "12", "198.18.1.1\r/16"}, "\"198.18.1.1\\x0d\""},
        {{"devipctl", "lisst\x1b[2J"}, "\\x1b[2J"},
    };
    for (const auto& c : cases) {
        expect_refused(c);
    }
}

TEST(CtlCommandLine, HelpShowsExamplesFirstAndEveryExitStatus) {
    const char* words[] = {"devipctl", "--help"};
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_devipctl(2, words, out, err), EXIT_OK);
    const std::string help = out.str();
    const auto examples = help.find("Examples:");
    // Fatal, because the position found is compared with that of the usage text next and means
    // nothing if the examples are absent.
    ASSERT_NE(examples, std::string::npos) << help;
    EXPECT_LT(examples, help.find("Usage:"));
    for (const char* command :
         {"devipctl list", "devipctl set-ip", "devipctl set-root-ip", "devipctl dhcp"}) {
        EXPECT_NE(help.find(command), std::string::npos) << command;
    }
    for (const int status : {0, 1, 2, 3, 4, 5, 6, 130}) {
        // The number must stand in its own column, after a line break and two spaces and before
        // two more. Without the spaces behind it, status 1 would be found in the line for 130.
        EXPECT_NE(help.find("\n  " + std::to_string(status) + "  "), std::string::npos) << status;
    }
}

// Under --json a refusal also leaves its record on standard output; without, nothing.
TEST(CtlCommandLine, AFailureUnderJsonPrintsAnErrorRecord) {
    const auto run = run_command_line({"devipctl", "set-ip", "12", "198.18.0.0/16", "--json"});
    EXPECT_EQ(run.status, EXIT_USAGE);
    EXPECT_EQ(
        run.out,
        R"({"type":"error","schema":1,"message":"198.18.0.0 is the network address of mask 255.255.0.0; )"
        R"(nothing sent","exit_status":2})"
        "\n");
    EXPECT_NE(run.err.find("devipctl: 198.18.0.0 is the network address"), std::string::npos) << run.err;
    // Here the option parser refuses the value, not the address check. --json comes after the bad
    // option, and the record must appear all the same.
    const auto parse = run_command_line({"devipctl", "list", "--window", "0", "--json"});
    EXPECT_EQ(parse.status, EXIT_USAGE);
    EXPECT_NE(parse.out.find(R"("type":"error")"), std::string::npos) << parse.out;
    EXPECT_NE(parse.out.find(R"(--window: Value 0 not in range)"), std::string::npos) << parse.out;
    EXPECT_EQ(run_command_line({"devipctl", "set-ip", "12", "198.18.0.0/16"}).out, "");
    // The record is the problem the command kept, with what to do next: not standard error read back.
    const auto option = run_command_line({"devipctl", "list", "--json", "--jsn"});
    // The pointer to help is a field of its own, advice, and is not joined to the message. The
    // whole output is compared, so the order of the fields counts as well.
    EXPECT_EQ(
        option.out,
        R"({"type":"error","schema":1,"message":"unknown option --jsn; did you mean --json?","exit_status":2,)"
        R"("advice":"Run devipctl list --help for the usage."})"
        "\n");
    // A plan's problems, one record each in line order, after the interface that is not there.
    const std::string path = (std::filesystem::temp_directory_path() / "devip_cli_words_plan.csv").string();
    std::ofstream(path)
        << "uid,ip,mask\na1,198.18.5.5/16,\nzz,198.18.5.6/16,\na3,127.0.0.5/8,\na4,198.18.5.5/16,\n";
    const auto plan =
        run_command_line({"devipctl", "apply", path.c_str(), "--json", "--interface", "devip-none0"});
    // Removed before the checks, so a failed one cannot leave the plan behind in the temporary
    // directory.
    std::remove(path.c_str());
    EXPECT_EQ(plan.status, EXIT_USAGE);
    std::vector<std::size_t> lines;
    std::istringstream records(plan.out);
    for (std::string record; std::getline(records, record);) {
        // Throws on text that is not JSON, which fails the test, so each line of the output has to
        // be a complete record by itself.
        const auto parsed = nlohmann::json::parse(record);
        EXPECT_EQ(parsed["type"], "error");
        // The record about the missing interface belongs to no line of the plan and has no such
        // field; it is passed over here, and only the plan's own records are collected.
        if (parsed.contains("line")) {
            lines.push_back(parsed["line"].get<std::size_t>());
            EXPECT_EQ(parsed["message"].get<std::string>().rfind(path + ": line ", 0), 0U) << record;
        }
    }
    EXPECT_EQ(lines, (std::vector<std::size_t>{3, 4, 5})) << plan.out;
    // The two counts add up to the three records with a line number; the missing interface is not
    // part of this sum.
    EXPECT_NE(plan.err.find("devipctl: 2 error(s), 1 address(es) refused in the plan; nothing sent"),
              std::string::npos)
        << plan.err;
    const auto pcap = run_command_line({"devipctl", "list", "--json", "--pcap", "-"});
    EXPECT_EQ(pcap.out,
              R"({"type":"error","schema":1,"message":"--pcap needs a file name, not \"-\"; nothing sent",)"
              R"("exit_status":2})"
              "\n");
}

// The addresses a device must never get, as its own IP and as a root IP.
TEST(CtlInput, NewAddressRulesTable) {
    const std::vector<HostAddress> host = {{{198, 51, 100, 1}, {255, 255, 255, 0}, "eth1", true},
                                           {{127, 0, 0, 1}, {255, 0, 0, 0}, "lo", false}};
    // 0xa1 is the device changed; 0xa2 announces 198.18.0.12.
    const std::vector<HeardDevice> heard = {{0xa1, {198, 18, 0, 11}, {255, 254, 0, 0}, 0, 1},
                                            {0xa2, {198, 18, 0, 12}, {255, 254, 0, 0}, 0, 1}};
    const AddressRules plain{};
    // The first flag lifts the link-local rule and the second the rule on addresses another device
    // holds. Each set of rules turns on one of them, so a row shows what that flag alone changes.
    const AddressRules link_local{true, false};
    const AddressRules forced{false, true};
    struct Case {
        Ipv4Bytes address;
        AddressRole role;
        AddressRules rules;
        int verdict;
        const char* reason;  // a piece of the reason
    };
    const Case cases[] = {
        {{198, 18, 5, 5}, AddressRole::device_ip, plain, ADDRESS_OK, ""},
        {{198, 18, 0, 11}, AddressRole::device_ip, plain, ADDRESS_OK, ""},  // its own address: no conflict
        {{127, 0, 0, 5}, AddressRole::device_ip, plain, ADDRESS_RESERVED, "loopback"},
        {{127, 255, 255, 254}, AddressRole::root_ip, plain, ADDRESS_RESERVED, "loopback"},
        {{0, 0, 0, 0}, AddressRole::device_ip, plain, ADDRESS_RESERVED, "0.0.0.0/8"},
        {{0, 255, 1, 1}, AddressRole::root_ip, plain, ADDRESS_RESERVED, "0.0.0.0/8"},
        {{224, 0, 0, 5}, AddressRole::device_ip, plain, ADDRESS_RESERVED, "multicast"},
        {{239, 255, 255, 255}, AddressRole::device_ip, forced, ADDRESS_RESERVED, "multicast"},
        {{240, 0, 0, 1}, AddressRole::device_ip, plain, ADDRESS_RESERVED, "240.0.0.0/4"},
        {{255, 255, 255, 255}, AddressRole::root_ip, plain, ADDRESS_RESERVED, "limited broadcast"},
        {{1, 0, 0, 1}, AddressRole::device_ip, plain, ADDRESS_OK, ""},
        {{223, 255, 255, 254}, AddressRole::device_ip, plain, ADDRESS_OK, ""},
        {{169, 254, 3, 4}, AddressRole::device_ip, plain, ADDRESS_LINK_LOCAL, "link-local"},
        {{169, 254, 3, 4}, AddressRole::root_ip, plain, ADDRESS_LINK_LOCAL, "link-local"},
        {{169, 254, 3, 4}, AddressRole::device_ip, link_local, ADDRESS_OK, ""},
        {{169, 255, 0, 1}, AddressRole::device_ip, plain, ADDRESS_OK, ""},
        {{198, 51, 100, 1}, AddressRole::device_ip, forced, ADDRESS_LOCAL, "this PC's own address (on eth1)"},
        {{198, 51, 100, 1}, AddressRole::root_ip, plain, ADDRESS_OK, ""},  // the PC may be the root
        {{198, 18, 0, 12}, AddressRole::device_ip, plain, ADDRESS_TAKEN, "another device, a2"},
        {{198, 18, 0, 12}, AddressRole::device_ip, forced, ADDRESS_OK, ""},
        {{198, 18, 0, 12}, AddressRole::root_ip, plain, ADDRESS_OK, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(format_ipv4(c.address));
        std::string reason;
        EXPECT_EQ(check_new_address(c.address, c.role, 0xa1, c.rules, host, heard, reason), c.verdict);
        if (c.verdict != ADDRESS_OK) {
            EXPECT_NE(reason.find(format_ipv4(c.address)), std::string::npos) << reason;
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
    }
    // The words start with a space so that they can be put straight after a reason. They name the
    // option that lifts the verdict, and are empty for the PC's own address, which no option
    // lifts.
    EXPECT_EQ(override_words(ADDRESS_TAKEN), " (--force gives it anyway)");
    EXPECT_EQ(override_words(ADDRESS_LINK_LOCAL), " (--allow-link-local gives it anyway)");
    EXPECT_EQ(override_words(ADDRESS_LOCAL), "");
}

}  // namespace
}  // namespace devip::ctl
