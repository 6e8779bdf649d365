/*
 * Turns a wanted change into the orders to send, and what came of them into words and an exit
 * status. orders_of fixes which orders there are and their sequence; describe_outcome looks for
 * the order that decided the outcome and lets describe_report phrase it. Names and exit statuses
 * come from the outcome table, from which tally_exit_status picks one status for a whole run.
 * Nothing here sends anything or keeps state.
 */
#include "ctl/core/change.hpp"

namespace devip::ctl {

// The sequence matters to whoever sends these: DHCP goes off before the address is set but on only
// after it, and the root IP comes last. DHCP off with an address and a root IP gives dhcp_off,
// set_ip, set_root_ip; a change that asks for nothing gives an empty list.
std::vector<Order> orders_of(const Change& change) {
    std::vector<Order> orders;
    if (change.dhcp == DhcpWish::off) {
        orders.push_back({Action::dhcp_off, dhcp_order(change.uid, true)});
    }
    if (change.has_address) {
        orders.push_back({Action::set_ip, ip_order(change.uid, change.address, change.mask)});
    }
    if (change.dhcp == DhcpWish::on) {
        orders.push_back({Action::dhcp_on, dhcp_order(change.uid, false)});
    }
    if (change.has_root) {
        orders.push_back(
            {Action::set_root_ip, root_ip_order(change.uid, change.root_address, change.root_mask)});
    }
    return orders;
}

const char* outcome_name(Outcome outcome) { return outcome_entry(outcome).name; }

int exit_status_of(Outcome outcome) { return outcome_entry(outcome).exit_status; }

bool announces_result(const Change& change) { return change.has_address; }

bool outcome_ok(const ChangeOutcome& outcome) {
    return outcome.outcome == Outcome::done || outcome.outcome == Outcome::unchanged;
}

// Follows the exchange from its start and names the first step that fell short: sending, delivery,
// reply, then the device's status. The status is looked at only once a reply is known to have
// come.
std::string describe_report(const CommandReport& report) {
    const std::string number = " (" + std::to_string(report.result) + ")";
    switch (report.local_failure) {
        case LocalFailure::none:
            break;
        case LocalFailure::no_interface:
            return "no local address to send from" + number;
        case LocalFailure::port_held:
            return "port " + std::to_string(COMMAND_PORT) +
                   " is held by another program: " + report.os_error.message() + number;
        case LocalFailure::socket:
            return "cannot send: " +
                   (report.os_error ? report.os_error.message() : std::string("socket failure")) + number;
    }
    if (!report.delivered) {
        return "no answer from the device" + number;
    }
    if (!report.replied) {
        return "no reply after the order was taken" + number;
    }
    if (report.status == 0) {
        return "done";
    }
    return "device answered status " + std::to_string(report.status) + number;
}

std::string describe_outcome(const ChangeOutcome& outcome) {
    for (const auto& order : outcome.orders) {
        // Both must match: an order of the decisive action whose own result differs from the
        // outcome's would give the wrong reason, so the outcome itself is described instead.
        if (order.action == outcome.decisive_action && order.report.result == outcome.result) {
            return describe_report(order.report);
        }
    }
    switch (outcome.outcome) {
        case Outcome::not_found:
            return "device not heard; nothing sent";
        case Outcome::not_started:
            return "not started";
        case Outcome::unchanged:
            return "unchanged; nothing sent";
        case Outcome::local:
            if (outcome.log_failed) {
                return "its --log line could not be written; not sent";
            }
            break;
        default:
            break;
    }
    return outcome.result == 0 ? "done" : "failed (" + std::to_string(outcome.result) + ")";
}

std::string action_name(Action action) {
    switch (action) {
        case Action::set_ip:
            return "set-ip";
        case Action::set_root_ip:
            return "set-root-ip";
        case Action::dhcp_on:
            return "dhcp-on";
        case Action::dhcp_off:
            break;
    }
    return "dhcp-off";
}

// Picks one action to stand for a change that may need several orders. DHCP wins over the
// addresses, and the root IP counts only when it comes without an address.
Action command_action(const Change& change) {
    if (change.dhcp == DhcpWish::off) {
        return Action::dhcp_off;
    }
    if (change.dhcp == DhcpWish::on) {
        return Action::dhcp_on;
    }
    return change.has_root && !change.has_address ? Action::set_root_ip : Action::set_ip;
}

int tally_exit_status(const OutcomeTally& tally, bool interrupted) {
    if (interrupted) {
        return EXIT_INTERRUPTED;
    }
    const OutcomeEntry* gravest = nullptr;
    for (const auto& entry : OUTCOMES) {
        // A lower gravity number is graver, and 0 keeps an entry out. With gravities 1 and 3 both
        // tallied, 1 decides, however many outcomes the other has; on a tie the earlier table
        // entry stays.
        if (entry.gravity > 0 && tally[entry.outcome] != 0 &&
            (gravest == nullptr || entry.gravity < gravest->gravity)) {
            gravest = &entry;
        }
    }
    return gravest == nullptr ? EXIT_OK : gravest->exit_status;
}

}  // namespace devip::ctl
