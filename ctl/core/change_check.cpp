#include "ctl/core/change_check.hpp"

#include <ostream>

namespace devip::ctl {

namespace {

// The page's name of a change. Returns true with `action`.
bool action_named(const std::string& name, Action& action) {
    for (const Action candidate : {Action::set_ip, Action::set_root_ip, Action::dhcp_on, Action::dhcp_off}) {
        if (action_name(candidate) == name) {
            action = candidate;
            return true;
        }
    }
    return false;
}

}  // namespace

int check_change(const ChangeWords& words, const std::vector<HostAddress>& host,
                 const std::vector<HeardDevice>& heard, ChangeRequest& request, std::string& reason) {
    const bool page = words.front == ChangeFront::page;
    if (parse_target(words.target, request.target, reason) != 0) {
        return 1;
    }
    if (page && !request.target.by_uid) {
        reason = "the page names a device by its UID, not \"" + words.target + "\"";
        return 1;
    }
    if (words.no_scan && !request.target.by_uid) {
        reason = "--no-scan needs the target's UID, not an address";
        return 1;
    }
    if (page && !action_named(words.action, request.action)) {
        reason = "unknown change \"" + words.action + "\" (set-ip, set-root-ip, dhcp-on or dhcp-off)";
        return 1;
    }
    const bool takes_address = request.action != Action::dhcp_on;
    // The page sends both fields each time; a command line's MASK without ADDRESS is never read.
    if (!takes_address && (!words.address.empty() || (page && !words.mask.empty()))) {
        reason = "dhcp on takes no address (\"" + words.address + "\")";
        return 1;
    }
    if (takes_address &&
        parse_address_and_mask(words.address, words.mask, request.address, request.mask, reason) != 0) {
        if (!page && words.address.empty()) {
            reason = "dhcp off needs the static ADDRESS [MASK] to use";
        }
        return 1;
    }
    request.rules = {words.allow_link_local, words.force};
    if (const int refused = check_request_address(request, request.target.uid, host, heard, reason);
        refused != ADDRESS_OK) {
        if (!page) {
            reason += override_words(refused);
        }
        return 1;
    }
    request.verify = !words.no_verify;
    request.verify_ms = words.verify_ms;
    request.window_ms = words.window_ms;
    request.json = words.json;
    request.log_path = words.log_path;
    request.no_scan = words.no_scan;
    request.dry_run = words.dry_run;
    request.interfaces = words.interfaces;
    return 0;
}

int check_change(const ChangeWords& words, ChangeRequest& request, std::ostream& err) {
    std::string reason;
    // The fixed rules and this PC's addresses now, before listening; another device's address once heard.
    if (check_change(words, host_addresses(), {}, request, reason) != 0) {
        return fail(err, {reason + "; nothing sent", EXIT_USAGE});
    }
    return EXIT_OK;
}

int check_request_address(const ChangeRequest& request, std::uint64_t uid,
                          const std::vector<HostAddress>& host, const std::vector<HeardDevice>& devices,
                          std::string& reason) {
    if (request.action == Action::dhcp_on) {
        return ADDRESS_OK;
    }
    const AddressRole role =
        request.action == Action::set_root_ip ? AddressRole::root_ip : AddressRole::device_ip;
    return check_new_address(request.address, role, uid, request.rules, host, devices, reason);
}

Change change_of(const ChangeRequest& request, std::uint64_t uid) {
    Change change;
    change.uid = uid;
    switch (request.action) {
        case Action::set_ip:
            change.has_address = true;
            break;
        case Action::set_root_ip:
            change.has_root = true;
            change.root_address = request.address;
            change.root_mask = request.mask;
            return change;
        case Action::dhcp_on:
            change.dhcp = DhcpWish::on;
            return change;
        case Action::dhcp_off:
            change.has_address = true;
            change.dhcp = DhcpWish::off;
            break;
    }
    change.address = request.address;
    change.mask = request.mask;
    return change;
}

}  // namespace devip::ctl
