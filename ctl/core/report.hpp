#pragma once

// What devipctl prints: the same facts as aligned text for an operator and as
// JSON for a script, under the same names.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/ipv4_text.hpp"
#include "ctl/core/listener.hpp"

namespace devip::ctl {

enum class Action { set_ip, set_root_ip, dhcp_on, dhcp_off };

// Whether the device was seen announcing the new settings.
enum class Verified { not_applicable, yes, no };

// The outcome of one change, or of one order within it.
struct ChangeOutcome {
    std::uint64_t uid = 0;
    Action action = Action::set_ip;
    bool before_known = false;  // false with --no-scan
    Ipv4Bytes before_address{};
    Ipv4Bytes before_mask{};
    bool has_after = false;  // false for DHCP on
    Ipv4Bytes after_address{};
    Ipv4Bytes after_mask{};
    std::string interface;  // where the order went; empty: every interface
    int result = 0;         // 0, or the command's result code
    Verified verified = Verified::not_applicable;
    std::uint32_t verify_ms = 0;  // from the confirmation to the announcement that showed it
    std::uint32_t verify_window_ms = 0;
    std::uint32_t elapsed_ms = 0;
};

// The action's name on the command line and in JSON: "set-ip", "dhcp-off"...
std::string action_name(Action action);

// A result code in words: "device answered status 3 (10066)".
std::string describe_result(int code);

// `list --json`: devices, the interfaces with their counts, and the time spent.
nlohmann::ordered_json list_json(const Hearing& hearing, const std::vector<LocalInterface>& interfaces);

// The device list as aligned lines (UID, IP, mask, interface, local address),
// with a header line when `header` is set.
std::string list_text(const Hearing& hearing, const std::vector<LocalInterface>& interfaces, bool header);

// A change's JSON: uid, action, before, after, result, ok, verified, elapsed_ms, interface, reason.
nlohmann::ordered_json change_json(const ChangeOutcome& outcome);

// A change in one line: "fedcba9876543210: set-ip A/M -> B/N: done, verified in 0.4 s".
std::string change_text(const ChangeOutcome& outcome);

// The log's line for one order: UTC `time` and the order's facts.
nlohmann::ordered_json log_json(const ChangeOutcome& order, const std::string& time);

// True when the change succeeded as far as it can be checked.
bool change_ok(const ChangeOutcome& outcome);

}  // namespace devip::ctl
