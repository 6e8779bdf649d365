#include "ctl/core/change.hpp"

namespace devip::ctl {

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

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::done:
            return "done";
        case Outcome::unchanged:
            return "unchanged";
        case Outcome::refused:
            return "refused";
        case Outcome::no_answer:
            return "no_answer";
        case Outcome::not_verified:
            return "not_verified";
        case Outcome::not_found:
            return "not_found";
        case Outcome::not_started:
            return "not_started";
        case Outcome::local:
            break;
    }
    return "local";
}

int exit_status_of(Outcome outcome) {
    switch (outcome) {
        case Outcome::done:
        case Outcome::unchanged:
            return EXIT_OK;
        case Outcome::refused:
            return EXIT_REFUSED;
        case Outcome::no_answer:
            return EXIT_NO_ANSWER;
        case Outcome::not_verified:
            return EXIT_UNVERIFIED;
        case Outcome::not_found:
            return EXIT_NOT_FOUND;
        case Outcome::not_started:
            return EXIT_INTERRUPTED;
        case Outcome::local:
            break;
    }
    return EXIT_ENVIRONMENT;
}

bool announces_result(const Change& change) { return change.has_address; }

bool outcome_ok(const ChangeOutcome& outcome) {
    return outcome.outcome == Outcome::done || outcome.outcome == Outcome::unchanged;
}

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
    for (const Outcome gravest :
         {Outcome::local, Outcome::refused, Outcome::no_answer, Outcome::not_verified, Outcome::not_found}) {
        if (tally[gravest] != 0) {
            return exit_status_of(gravest);
        }
    }
    return EXIT_OK;
}

}  // namespace devip::ctl
