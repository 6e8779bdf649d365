#include "console/dialogues.hpp"

#include <cctype>
#include <charconv>
#include <iostream>
#include <limits>
#include <sstream>
#include <vector>

#include "commands/commands.hpp"
#include "common/address_rules.hpp"

namespace devip {

namespace {

constexpr const char* AFTER_COMMAND_QUESTION =
    "Whether to continue ? (y to continue to change ip address or enter any key to exit)";
constexpr const char* AFTER_DHCP_QUESTION =
    "Whether to continue ? (y to continue to change the ip address or enter any key to exit)";
constexpr const char* AFTER_ERROR_QUESTION =
    "Whether or not to continue (y to continue to change ip address or enter any key to exit)";

// One word by formatted extraction; empty at the end of input.
std::string read_word(std::istream& in) {
    std::string word;
    in >> word;
    return word;
}

// Reads the leading decimal number of a part: blanks, a sign, digits. False
// when there are no digits or the value leaves 0..255.
bool parse_octet(const std::string& part, std::uint8_t& octet) {
    std::size_t i = 0;
    while (i < part.size() && std::isspace(static_cast<unsigned char>(part[i])) != 0) {
        ++i;
    }
    bool negative = false;
    if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
        negative = part[i] == '-';
        ++i;
    }
    long long value = 0;
    bool digits = false;
    for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
        digits = true;
        value = std::min<long long>(value * 10 + (part[i] - '0'), 1LL << 40);  // past any valid value
    }
    if (negative) {
        value = -value;
    }
    if (!digits || value < 0 || value > 255) {
        return false;
    }
    octet = static_cast<std::uint8_t>(value);
    return true;
}

// Reads a device number the way formatted extraction does (blanks, a sign,
// digits, stopping before the first other character), but converts it here so
// that a number too large or too small for any integer is still one answer:
// it saturates instead of failing the stream and leaving its digits behind.
constexpr int NUMBER_OK = 0;
constexpr int NUMBER_NONE = 1;  // no digits where the number should start
constexpr int NUMBER_END_OF_INPUT = 2;

int read_device_number(std::istream& in, long long& number) {
    in >> std::ws;
    if (in.peek() == std::char_traits<char>::eof()) {
        return NUMBER_END_OF_INPUT;
    }
    const bool negative = in.peek() == '-';
    if (negative || in.peek() == '+') {
        in.get();
    }
    std::string digits;
    while (std::isdigit(in.peek()) != 0) {
        digits.push_back(static_cast<char>(in.get()));
    }
    // A sign at the very end of the input leaves eof set; the next read finds it.
    in.clear(in.rdstate() & std::ios::eofbit);
    if (digits.empty()) {
        return NUMBER_NONE;
    }
    if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ec != std::errc{}) {
        number = std::numeric_limits<long long>::max();  // only range errors are left: all digits
    }
    if (negative) {
        number = -number;
    }
    return NUMBER_OK;
}

// The typed address and mask, and whether each may go to a device: it parses,
// and a device can use it (a mask that is not contiguous, or an address no
// device can hold, leaves the device unreachable). Either refusal gets the
// same error line as text that does not parse.
struct TypedPair {
    Ipv4Bytes address{};
    Ipv4Bytes mask{};
    bool address_valid = false;
    bool mask_valid = false;
};

TypedPair read_pair(const std::string& address_text, const std::string& mask_text) {
    TypedPair pair;
    const bool address_parsed = parse_ipv4_input(address_text, pair.address);
    const bool mask_parsed = parse_ipv4_input(mask_text, pair.mask);
    // Without a mask the address is judged alone: a /32 has no network or broadcast address.
    const AddressFaults faults = address_faults(pair.address, mask_parsed ? pair.mask : prefix_mask(32));
    pair.address_valid = address_parsed && !faults.address;
    pair.mask_valid = mask_parsed && !faults.mask;
    return pair;
}

void print_validation_errors(std::ostream& out, bool address_valid, bool mask_valid) {
    if (!address_valid) {
        out << "IP address error " << std::endl;
    }
    if (!mask_valid) {
        out << "Subnet mask error " << std::endl;
    }
}

// The set-IP and root-IP dialogues differ only in the command they call.
int address_dialogue(DialogueContext& context,
                     int (*command)(std::uint64_t, const Ipv4Bytes&, const Ipv4Bytes&)) {
    const std::uint64_t uid = select_device(context);
    for (;;) {
        context.out << "Please input a new IP address : " << std::flush;
        const std::string address_text = read_word(context.in);
        context.out << "Please input a new subnet mask : " << std::flush;
        const std::string mask_text = read_word(context.in);
        const TypedPair pair = read_pair(address_text, mask_text);
        if (pair.address_valid && pair.mask_valid) {
            const int result = command(uid, pair.address, pair.mask);
            if (result != 0) {
                context.out << "return value : " << result << std::endl;
            } else {
                context.out << "Change ip address successfully" << std::endl;
            }
            return ask_to_continue(context, AFTER_COMMAND_QUESTION) ? DIALOGUE_AGAIN : DIALOGUE_STOP;
        }
        print_validation_errors(context.out, pair.address_valid, pair.mask_valid);
        if (!ask_to_continue(context, AFTER_ERROR_QUESTION)) {
            return DIALOGUE_STOP;
        }
    }
}

int console_dialogue(int (*dialogue)(DialogueContext&)) {
    DialogueContext context{std::cin, std::cout, device_table(), device_commands()};
    return dialogue(context);
}

}  // namespace

DialogueCommands device_commands() { return {set_device_ip, set_device_root_ip, set_device_dhcp}; }

bool parse_ipv4_input(const std::string& text, Ipv4Bytes& address) {
    std::vector<std::string> parts;
    std::istringstream stream(text);
    std::string part;
    while (std::getline(stream, part, '.')) {
        parts.push_back(part);
    }
    if (parts.size() != 4) {
        return false;
    }
    Ipv4Bytes parsed{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!parse_octet(parts[i], parsed[i])) {
            return false;
        }
    }
    address = parsed;
    return true;
}

std::uint64_t select_device(DialogueContext& context) {
    const unsigned count = context.table.count;
    unsigned slot = 0;
    if (count >= 2) {
        for (;;) {
            context.out << "Please input \"Device Number\" that needs to be configured : " << std::flush;
            long long number = 0;
            const int read = read_device_number(context.in, number);
            if (read == NUMBER_END_OF_INPUT) {
                break;  // nothing more to read: the first device
            }
            if (read == NUMBER_OK && number >= 0) {
                slot = static_cast<unsigned>(std::min<long long>(number, count - 1));
                break;
            }
            if (read == NUMBER_NONE) {
                // Not a number: drop what is left of the word, not the next one.
                while (context.in.peek() != std::char_traits<char>::eof() &&
                       std::isspace(context.in.peek()) == 0) {
                    context.in.get();
                }
            }
            // below 0, or not a number: ask again
        }
    }
    return record_uid(context.table.slots[std::min<std::size_t>(slot, DEVICE_SLOTS - 1)]);
}

bool ask_to_continue(DialogueContext& context, const char* question) {
    context.out << question << std::endl;
    context.in.get();
    const int answer = context.in.get();
    return answer == 'y';
}

int set_ip_dialogue(DialogueContext& context) { return address_dialogue(context, context.commands.set_ip); }

int root_ip_dialogue(DialogueContext& context) {
    return address_dialogue(context, context.commands.set_root_ip);
}

int dhcp_dialogue(DialogueContext& context) {
    const std::uint64_t uid = select_device(context);
    context.out << "Please input a IP(such as 192.168.1.100) or \"DHCPON\" " << std::flush;
    const std::string address_text = read_word(context.in);
    int result = 0;
    if (address_text.find("DHCP") != std::string::npos || address_text.find("dhcp") != std::string::npos) {
        result = context.commands.set_dhcp(uid, false);
    } else {
        for (;;) {
            context.out << "Please input a new subnet mask : " << std::flush;
            const std::string mask_text = read_word(context.in);
            const TypedPair pair = read_pair(address_text, mask_text);
            if (pair.address_valid && pair.mask_valid) {
                const int dhcp_result = context.commands.set_dhcp(uid, true);
                context.out << (dhcp_result != 0 ? "Shutdown DHCP Faile" : "Shutdown DHCP Successfuly")
                            << std::endl;
                // The address goes out whatever came of DHCP; the first failure is the one
                // reported (two codes OR-ed together would read as another device status).
                const int ip_result = context.commands.set_ip(uid, pair.address, pair.mask);
                result = dhcp_result != 0 ? dhcp_result : ip_result;
                if (result != 0) {
                    context.out << "Modify Ip faile. value : " << result << std::endl;
                } else {
                    context.out << "Change ip address successfully" << std::endl;
                }
                break;
            }
            print_validation_errors(context.out, pair.address_valid, pair.mask_valid);
            if (!ask_to_continue(context, AFTER_ERROR_QUESTION)) {
                return DIALOGUE_STOP;
            }
        }
    }
    if (result != 0) {
        context.out << "return value : " << result << std::endl;
    }
    return ask_to_continue(context, AFTER_DHCP_QUESTION) ? DIALOGUE_AGAIN : DIALOGUE_STOP;
}

int set_ip_dialogue() { return console_dialogue(set_ip_dialogue); }
int root_ip_dialogue() { return console_dialogue(root_ip_dialogue); }
int dhcp_dialogue() { return console_dialogue(dhcp_dialogue); }

}  // namespace devip
