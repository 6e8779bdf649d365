#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "common/ipv4_text.hpp"
#include "discovery/device_table.hpp"

namespace devip {

// What a dialogue asks of its mode's loop: rescan and go on, or stop.
constexpr int DIALOGUE_AGAIN = 0;
constexpr int DIALOGUE_STOP = 1;

// The configuration modes' dialogues on the console and the process-wide
// table. Each returns DIALOGUE_AGAIN or DIALOGUE_STOP.
int set_ip_dialogue();
int root_ip_dialogue();
int dhcp_dialogue();

// True when `text` is four "."-separated parts, each starting with a decimal
// number 0..255 (after optional blanks and sign); then fills `address`.
bool parse_ipv4_input(const std::string& text, Ipv4Bytes& address);

// The commands a dialogue calls; tests put recorders in their place.
struct DialogueCommands {
    int (*set_ip)(std::uint64_t, const Ipv4Bytes&, const Ipv4Bytes&);
    int (*set_root_ip)(std::uint64_t, const Ipv4Bytes&, const Ipv4Bytes&);
    int (*set_dhcp)(std::uint64_t, bool);
};

// The device commands of this program.
DialogueCommands device_commands();

// Where a dialogue reads, writes, finds the devices and sends its orders.
struct DialogueContext {
    std::istream& in;
    std::ostream& out;
    const DeviceTable& table;
    DialogueCommands commands;
};

// The dialogues on a given context. Return DIALOGUE_AGAIN or DIALOGUE_STOP.
int set_ip_dialogue(DialogueContext& context);
int root_ip_dialogue(DialogueContext& context);
int dhcp_dialogue(DialogueContext& context);

// The UID of the slot the operator picks (asked only when two or more are listed).
std::uint64_t select_device(DialogueContext& context);

// Prints `question` and returns true when the second character read is a lower-case y.
bool ask_to_continue(DialogueContext& context, const char* question);

}  // namespace devip
