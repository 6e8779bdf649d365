#pragma once

// One change of one device, as every front end asks for it (set-ip,
// set-root-ip, dhcp, a plan's row, the page), the orders it turns into, and
// how it ended: the typed outcome that the printers, the log and the exit
// status all read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "common/ipv4_text.hpp"
#include "ctl/core/vocabulary.hpp"

namespace devip::ctl {

// The kind of one order.
enum class Action { set_ip, set_root_ip, dhcp_on, dhcp_off };

// Whether the device was seen announcing the new settings.
enum class Verified { not_applicable, yes, no };

enum class DhcpWish { keep, on, off };

// What one device is to be given. A command fills what it names; a plan row
// has an address unless it turns DHCP on without one.
struct Change {
    std::size_t line = 0;  // the plan's line; 0 for a command
    std::uint64_t uid = 0;
    bool has_address = false;
    Ipv4Bytes address{};
    Ipv4Bytes mask{};
    DhcpWish dhcp = DhcpWish::keep;
    bool has_root = false;
    Ipv4Bytes root_address{};
    Ipv4Bytes root_mask{};
};

struct Order {
    Action action = Action::set_ip;
    ConfigCommand command;
};

// The orders of a change in the order they go out: DHCP off before the static
// address (a device with DHCP on would not keep it), DHCP on and the root IP after it.
std::vector<Order> orders_of(const Change& change);

// "done", "no_answer"...
const char* outcome_name(Outcome outcome);

// The exit status of one outcome.
int exit_status_of(Outcome outcome);

// One order sent, with the core's report of it.
struct SentOrder {
    Action action = Action::set_ip;
    CommandReport report;
    Verified verified = Verified::not_applicable;  // for the order that carries the address
    std::uint32_t exchange_ms = 0;                 // the exchange's own time, the verification left out
    std::string order_id{};                        // its name in the --log file; empty without one
};

// A change from start to end.
struct ChangeOutcome {
    Change change;
    Outcome outcome = Outcome::not_started;
    bool before_known = false;  // false with --no-scan, or when not found
    Ipv4Bytes before_address{};
    Ipv4Bytes before_mask{};
    std::string interface;  // where the device was heard and the orders went; empty: every interface
    std::string local_ip;   // this side's address there
    std::vector<SentOrder> orders;
    int result = 0;  // the code of the order that decided the outcome: 0, 10065, 10076...
    Action decisive_action = Action::set_ip;
    bool reply_lost = false;  // an order was taken but its reply never came (10076)
    Verified verified = Verified::not_applicable;
    std::uint32_t verify_ms = 0;  // from the order's end to the announcement, or the window waited
    std::uint32_t verify_window_ms = 0;
    std::uint32_t elapsed_ms = 0;
    bool log_failed = false;  // a --log line of its orders could not be written
    std::string advice;       // what to do next after a failure (advise); empty otherwise
    std::string refusal;  // why it ended before anything was sent (not heard, refused...); empty otherwise
};

// True when the change asks for an address that announcements show.
bool announces_result(const Change& change);

// True when the outcome counts as success.
bool outcome_ok(const ChangeOutcome& outcome);

// A result code in words from the order's report: "device answered status 3 (10066)".
std::string describe_report(const CommandReport& report);

// The words of the outcome's deciding result: "done", "no answer from the device (10065)"...
std::string describe_outcome(const ChangeOutcome& outcome);

// Every order of the change's kind in one name: "set-ip", "dhcp-off"... for a
// command's change; a plan row's is "apply".
std::string action_name(Action action);

// The name of a change made by one command: set-ip, set-root-ip, dhcp-on or dhcp-off.
Action command_action(const Change& change);

// The counts of outcomes, one per class.
struct OutcomeTally {
    std::size_t counts[OUTCOME_COUNT] = {};
    std::size_t& operator[](Outcome outcome) { return counts[static_cast<int>(outcome)]; }
    std::size_t operator[](Outcome outcome) const { return counts[static_cast<int>(outcome)]; }
};

// The exit status of many outcomes: the gravest class present (by OUTCOMES'
// gravity: local, refused, no answer, not verified, not found), 130 when
// `interrupted`, else 0.
int tally_exit_status(const OutcomeTally& tally, bool interrupted);

}  // namespace devip::ctl
