// The configuration dialogues, driven by typed input, with the commands
// replaced by recorders.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "console/dialogues.hpp"
#include "console/modes.hpp"

namespace devip {
namespace {

TEST(ParseIpv4Input, Table) {
    const struct {
        const char* text;
        bool valid;
        Ipv4Bytes bytes;
    } cases[] = {
        {"192.168.1.100", true, {192, 168, 1, 100}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"10.0.0.1.", true, {10, 0, 0, 1}},
        {"010.001.1.1", true, {10, 1, 1, 1}},
        {"12abc.1.1.1", true, {12, 1, 1, 1}},
        {"+1.2.3.4", true, {1, 2, 3, 4}},
        {" 1.2.3.4", true, {1, 2, 3, 4}},
        {"-0.0.0.0", true, {0, 0, 0, 0}},
        {"1.2.3", false, {}},
        {"1.2.3.4.5", false, {}},
        {"1.2.3.4..", false, {}},
        {"1..2.3", false, {}},
        {"a.1.1.1", false, {}},
        {"256.1.1.1", false, {}},
        {"-1.2.3.4", false, {}},
        {"99999999999999999999.1.1.1", false, {}},
        {"1.2.3.+", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        Ipv4Bytes bytes{9, 9, 9, 9};
        EXPECT_EQ(parse_ipv4_input(c.text, bytes), c.valid) << '"' << c.text << '"';
        if (c.valid) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

// What the recorders saw, and what they answer.
struct Call {
    std::string command;
    std::uint64_t uid;
    Ipv4Bytes address;
    Ipv4Bytes mask;
    bool flag;
};
std::vector<Call> calls;
int ip_result = 0;
int dhcp_result = 0;

int record_set_ip(std::uint64_t uid, const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    calls.push_back({"ip", uid, address, mask, false});
    return ip_result;
}
int record_set_root_ip(std::uint64_t uid, const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    calls.push_back({"root", uid, address, mask, false});
    return ip_result;
}
int record_set_dhcp(std::uint64_t uid, bool dhcp_off) {
    calls.push_back({"dhcp", uid, {}, {}, dhcp_off});
    return dhcp_result;
}

class Dialogue : public ::testing::Test {
protected:
    DeviceTable table;
    std::istringstream in;
    std::ostringstream out;

    void SetUp() override {
        calls.clear();
        ip_result = 0;
        dhcp_result = 0;
        with_devices(3);
    }
    void with_devices(std::uint8_t count) {
        table.count = count;
        for (std::uint8_t i = 0; i < 3; ++i) {
            table.slots[i] = make_device_record(0xA0 + i, {198, 18, 0, i}, {255, 254, 0, 0});
        }
    }
    int run(int (*dialogue)(DialogueContext&), const std::string& typed) {
        in.str(typed);
        DialogueContext context{in, out, table, {record_set_ip, record_set_root_ip, record_set_dhcp}};
        return dialogue(context);
    }
    std::string rest() {
        std::string left;
        std::getline(in, left, '\0');
        return left;
    }
};

const std::string DEVICE_PROMPT = "Please input \"Device Number\" that needs to be configured : ";
const std::string IP_PROMPT = "Please input a new IP address : ";
const std::string MASK_PROMPT = "Please input a new subnet mask : ";
const std::string AFTER_COMMAND =
    "Whether to continue ? (y to continue to change ip address or enter any key to exit)\n";
const std::string AFTER_DHCP =
    "Whether to continue ? (y to continue to change the ip address or enter any key to exit)\n";
const std::string AFTER_ERROR =
    "Whether or not to continue (y to continue to change ip address or enter any key to exit)\n";

TEST_F(Dialogue, SetIpSuccessAndYes) {
    EXPECT_EQ(run(set_ip_dialogue, "1\n198.18.0.50\n255.255.0.0\nyes\n"), DIALOGUE_AGAIN);
    EXPECT_EQ(out.str(),
              DEVICE_PROMPT + IP_PROMPT + MASK_PROMPT + "Change ip address successfully\n" + AFTER_COMMAND);
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].command, "ip");
    EXPECT_EQ(calls[0].uid, 0xA1U);
    EXPECT_EQ(calls[0].address, (Ipv4Bytes{198, 18, 0, 50}));
    EXPECT_EQ(calls[0].mask, (Ipv4Bytes{255, 255, 0, 0}));
    EXPECT_EQ(rest(), "es\n") << "only the y is read";
}

TEST_F(Dialogue, RootIpFailurePrintsTheCodeAndAnythingButYStops) {
    ip_result = 10066;
    EXPECT_EQ(run(root_ip_dialogue, "0 1.2.3.4 255.0.0.0\nY\n"), DIALOGUE_STOP);
    EXPECT_EQ(out.str(), DEVICE_PROMPT + IP_PROMPT + MASK_PROMPT + "return value : 10066\n" + AFTER_COMMAND);
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].command, "root");
    EXPECT_EQ(calls[0].uid, 0xA0U);
}

TEST_F(Dialogue, DeviceSelection) {
    const struct {
        std::uint8_t count;
        const char* typed;
        std::uint64_t uid;
        int prompts;
    } cases[] = {
        {1, "", 0xA0, 0},  // one device: not asked
        {0, "", 0xA0, 0},  // a rescan found none: slot 0 of the last list
        {3, "1", 0xA1, 1},
        {3, "3", 0xA2, 1},  // at or above the count: the last device
        {3, "7", 0xA2, 1},
        {3, "99999999999999", 0xA2, 1},
        {3, "-1 2", 0xA2, 2},  // below 0: asked again
        {3, "x 0", 0xA0, 2},   // not a number: dropped, asked again
        // Numbers beyond any integer are one answer each, like any other.
        {3, "99999999999999999999999", 0xA2, 1},
        {3, "-99999999999 2", 0xA2, 2},
        {3, "-99999999999999999999999 1", 0xA1, 2},
        {3, "+1", 0xA1, 1},
        {3, "- 0", 0xA0, 2},  // a sign without digits is not a number
    };
    for (const auto& c : cases) {
        SetUp();
        with_devices(c.count);
        in.clear();
        out.str("");
        run(set_ip_dialogue, std::string(c.typed) + " 1.1.1.1 255.0.0.0 n");
        ASSERT_EQ(calls.size(), 1U) << c.typed;
        EXPECT_EQ(calls[0].uid, c.uid) << c.typed;
        EXPECT_EQ(calls[0].address, (Ipv4Bytes{1, 1, 1, 1})) << c.typed << ": the address is the next word";
        std::size_t prompts = 0;
        for (auto at = out.str().find(DEVICE_PROMPT); at != std::string::npos;
             at = out.str().find(DEVICE_PROMPT, at + 1)) {
            ++prompts;
        }
        EXPECT_EQ(prompts, static_cast<std::size_t>(c.prompts)) << c.typed;
    }
}

TEST_F(Dialogue, ValidationErrorsRetryFromTheAddress) {
    with_devices(1);
    EXPECT_EQ(run(set_ip_dialogue, "300.1.1.1 255.0.0\ny1.2.3.4 255.0.0.0\nn"), DIALOGUE_STOP);
    EXPECT_EQ(out.str(), IP_PROMPT + MASK_PROMPT + "IP address error \nSubnet mask error \n" + AFTER_ERROR +
                             IP_PROMPT + MASK_PROMPT + "Change ip address successfully\n" + AFTER_COMMAND);
    ASSERT_EQ(calls.size(), 1U);
}

// A pair that parses but that no device can use is input in error like text
// that does not parse, in every dialogue that asks for an address: the same
// lines, the same question, and nothing is sent.
TEST_F(Dialogue, PairsNoDeviceCanUseAreInputErrors) {
    const struct {
        const char* address;
        const char* mask;
        bool address_error;
        bool mask_error;
    } cases[] = {
        {"198.18.0.5", "255.0.255.0", false, true},  // ones, zeros, ones again
        {"198.18.0.5", "255.255.255.1", false, true},
        {"198.18.0.5", "0.255.255.255", false, true},
        {"0.1.2.3", "255.0.0.0", true, false},  // this host
        {"127.0.0.1", "255.0.0.0", true, false},
        {"224.0.0.5", "255.255.255.0", true, false},
        {"239.255.255.250", "255.255.255.0", true, false},
        {"240.0.0.1", "255.255.255.0", true, false},
        {"255.255.255.255", "255.255.255.255", true, false},  // the limited broadcast, even as a /32
        {"198.19.255.255", "255.254.0.0", true, false},       // the broadcast address of the mask
        {"198.18.0.0", "255.254.0.0", true, false},           // its network address
        {"198.18.0.0", "255.0.255.0", false, true},           // no subnet to be the network address of
        {"127.0.0.1", "255.0.255.0", true, true},
        {"300.1.1.1", "255.0.255.0", true, true},
        {"198.18.0.255", "255.255.255", false, true},  // a mask that does not parse: the address alone
        // Usable: sent as typed.
        {"198.18.0.0", "255.255.255.254", false, false},  // a /31 has no network or broadcast address
        {"198.18.0.1", "255.255.255.255", false, false},
        {"198.18.0.255", "255.254.0.0", false, false},
        {"1.0.0.1", "255.0.0.0", false, false},
        {"126.255.255.254", "255.0.0.0", false, false},
        {"223.255.255.254", "255.255.255.0", false, false},
    };
    const std::string ask_dhcp = "Please input a IP(such as 192.168.1.100) or \"DHCPON\" ";
    with_devices(1);
    for (const auto& c : cases) {
        const std::string typed = std::string(c.address) + "\n" + c.mask + "\nn";
        const bool usable = !c.address_error && !c.mask_error;
        const std::string errors = std::string(c.address_error ? "IP address error \n" : "") +
                                   (c.mask_error ? "Subnet mask error \n" : "");
        const struct {
            int (*dialogue)(DialogueContext&);
            std::string asked;
            std::string sent;
            std::size_t commands;
        } dialogues[] = {
            {set_ip_dialogue, IP_PROMPT + MASK_PROMPT, "Change ip address successfully\n" + AFTER_COMMAND, 1},
            {root_ip_dialogue, IP_PROMPT + MASK_PROMPT, "Change ip address successfully\n" + AFTER_COMMAND,
             1},
            {dhcp_dialogue, ask_dhcp + MASK_PROMPT,
             "Shutdown DHCP Successfuly\nChange ip address successfully\n" + AFTER_DHCP, 2},
        };
        for (const auto& d : dialogues) {
            calls.clear();
            in.clear();
            out.str("");
            EXPECT_EQ(run(d.dialogue, typed), DIALOGUE_STOP);
            EXPECT_EQ(out.str(), d.asked + (usable ? d.sent : errors + AFTER_ERROR))
                << c.address << " " << c.mask;
            ASSERT_EQ(calls.size(), usable ? d.commands : 0U) << c.address << " " << c.mask;
            if (usable) {
                Ipv4Bytes address{};
                Ipv4Bytes mask{};
                ASSERT_TRUE(parse_ipv4_input(c.address, address) && parse_ipv4_input(c.mask, mask));
                EXPECT_EQ(calls.back().address, address) << c.address;
                EXPECT_EQ(calls.back().mask, mask) << c.mask;
            }
        }
    }
}

// The DHCP dialogue asks again for the mask only; the kept address is judged
// anew with it, so the broadcast address of one mask is a host under the next.
TEST_F(Dialogue, DhcpOffJudgesTheKeptAddressWithEachMask) {
    with_devices(1);
    EXPECT_EQ(run(dhcp_dialogue, "198.18.0.255 255.255.255.0\ny255.254.0.0\nn"), DIALOGUE_STOP);
    EXPECT_EQ(out.str(), "Please input a IP(such as 192.168.1.100) or \"DHCPON\" " + MASK_PROMPT +
                             "IP address error \n" + AFTER_ERROR + MASK_PROMPT +
                             "Shutdown DHCP Successfuly\nChange ip address successfully\n" + AFTER_DHCP);
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[1].address, (Ipv4Bytes{198, 18, 0, 255}));
    EXPECT_EQ(calls[1].mask, (Ipv4Bytes{255, 254, 0, 0}));
}

TEST_F(Dialogue, BlankBeforeTheLineEndAnswersNo) {
    with_devices(1);
    EXPECT_EQ(run(set_ip_dialogue, "1.2.3.4 255.0.0.0 \ny\n"), DIALOGUE_STOP);
    EXPECT_EQ(rest(), "y\n");
}

TEST_F(Dialogue, EndOfInputEndsEveryDialogueWithStop) {
    using DialogueFunction = int (*)(DialogueContext&);
    for (DialogueFunction dialogue : {DialogueFunction{set_ip_dialogue}, DialogueFunction{root_ip_dialogue},
                                      DialogueFunction{dhcp_dialogue}}) {
        calls.clear();
        in.clear();
        out.str("");
        EXPECT_EQ(run(dialogue, ""), DIALOGUE_STOP);
        EXPECT_TRUE(calls.empty());
        EXPECT_NE(out.str().find("IP address error "), std::string::npos);
    }
}

TEST_F(Dialogue, DhcpOnForAnyWordWithDhcpInExactCase) {
    with_devices(1);
    for (const char* word : {"DHCPON", "dhcpon", "DHCP", "xdhcpx"}) {
        calls.clear();
        in.clear();
        out.str("");
        EXPECT_EQ(run(dhcp_dialogue, std::string(word) + "\ny"), DIALOGUE_AGAIN) << word;
        ASSERT_EQ(calls.size(), 1U) << word;
        EXPECT_EQ(calls[0].command, "dhcp");
        EXPECT_FALSE(calls[0].flag) << "false switches DHCP on";
        EXPECT_EQ(out.str(), "Please input a IP(such as 192.168.1.100) or \"DHCPON\" " + AFTER_DHCP) << word;
    }
}

TEST_F(Dialogue, DhcpOnFailurePrintsTheCode) {
    with_devices(1);
    dhcp_result = 10065;
    EXPECT_EQ(run(dhcp_dialogue, "dhcpon\nn"), DIALOGUE_STOP);
    EXPECT_EQ(out.str(),
              "Please input a IP(such as 192.168.1.100) or \"DHCPON\" return value : 10065\n" + AFTER_DHCP);
}

TEST_F(Dialogue, DhcpOffWithStaticAddress) {
    with_devices(1);
    dhcp_result = 10065;  // switching off fails, the address still goes out
    EXPECT_EQ(run(dhcp_dialogue, "198.18.0.9\n255.255.0.0\nn"), DIALOGUE_STOP);
    EXPECT_EQ(out.str(), "Please input a IP(such as 192.168.1.100) or \"DHCPON\" " + MASK_PROMPT +
                             "Shutdown DHCP Faile\nModify Ip faile. value : 10065\nreturn value : 10065\n" +
                             AFTER_DHCP);
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].command, "dhcp");
    EXPECT_TRUE(calls[0].flag);
    EXPECT_EQ(calls[1].command, "ip");
    EXPECT_EQ(calls[1].address, (Ipv4Bytes{198, 18, 0, 9}));
}

// Both orders failing print the first failure's code, never the two OR-ed
// (10065 | 10076 would be 10077, which reads as device status 14).
TEST_F(Dialogue, DhcpOffPrintsTheFirstFailingCode) {
    struct Case {
        int dhcp;
        int ip;
        int printed;
    };
    for (const Case c :
         {Case{10065, 10076, 10065}, Case{0, 10076, 10076}, Case{10066, 0, 10066}, Case{0, 0, 0}}) {
        calls.clear();
        out.str("");
        in.clear();
        with_devices(1);
        dhcp_result = c.dhcp;
        ip_result = c.ip;
        EXPECT_EQ(run(dhcp_dialogue, "198.18.0.9\n255.255.0.0\nn"), DIALOGUE_STOP);
        const std::string printed = std::to_string(c.printed);
        const std::string ending = c.printed == 0 ? "Change ip address successfully\n" + AFTER_DHCP
                                                  : "Modify Ip faile. value : " + printed +
                                                        "\nreturn value : " + printed + "\n" + AFTER_DHCP;
        EXPECT_EQ(out.str().substr(out.str().size() - std::min(out.str().size(), ending.size())), ending)
            << c.dhcp << " " << c.ip;
        EXPECT_EQ(calls.size(), 2U) << "the address goes out whatever came of DHCP";
    }
}

TEST_F(Dialogue, DhcpMixedCaseIsAnAddressAndOnlyTheMaskIsAskedAgain) {
    with_devices(1);
    EXPECT_EQ(run(dhcp_dialogue, "Dhcp 255.0.0.0\ny255.0.0.0\nn"), DIALOGUE_STOP);
    EXPECT_EQ(out.str(), "Please input a IP(such as 192.168.1.100) or \"DHCPON\" " + MASK_PROMPT +
                             "IP address error \n" + AFTER_ERROR + MASK_PROMPT + "IP address error \n" +
                             AFTER_ERROR);
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace devip
