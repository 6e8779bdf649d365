#pragma once

// What an operator types on devipctl's command line: a TARGET (device UID or
// current address) and an ADDRESS with its MASK, checked before anything is sent.

#include <cstdint>
#include <string>
#include <vector>

#include "common/address_rules.hpp"
#include "common/ipv4_text.hpp"
#include "discovery/device_table.hpp"

namespace devip::ctl {

// A device named by its UID or by the address it announces.
struct Target {
    bool by_uid = false;
    std::uint64_t uid = 0;
    Ipv4Bytes address{};
};

// Reads TARGET: 1 to 16 hex digits (a UID, as listed) or a dotted IPv4
// address. Returns 0, or 1 with `error` naming the value.
int parse_target(const std::string& text, Target& target, std::string& error);

// Reads ADDRESS with MASK, or ADDRESS written A/P with `mask_text` empty, and
// refuses a value that is no address, a mask that is not ones then zeros, a
// prefix outside 0-32, and the network or broadcast address of the mask.
// Returns 0, or 1 with `error` naming the value.
int parse_address_and_mask(const std::string& address_text, const std::string& mask_text, Ipv4Bytes& address,
                           Ipv4Bytes& mask, std::string& error);

// `text` safe to show on a terminal: control characters (an escape sequence
// in a plan's field, say) become \xNN, so what is quoted from input is shown,
// never obeyed.
std::string printable(const std::string& text);

// The address rules that devip's dialogues share (common/address_rules.hpp).
using devip::ipv4_value;
using devip::is_contiguous_mask;
using devip::prefix_mask;

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn `a` into `b`.
std::size_t edit_distance(const std::string& a, const std::string& b);

// The candidate nearest to `word` by edit_distance, when it is at most `most`
// edits away and not `word` itself; empty otherwise. Among equals, the first
// that begins with `word`, else the first.
std::string nearest_word(const std::string& word, const std::vector<std::string>& candidates,
                         std::size_t most);

// "ADDRESS/MASK" in dotted decimal.
std::string address_mask_text(const Ipv4Bytes& address, const Ipv4Bytes& mask);

}  // namespace devip::ctl
