#include "ctl/core/change_check.hpp"

#include <cstdio>
#include <ostream>

#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

int refuse(std::ostream& err, const std::string& reason) {
    message(err, reason + "; nothing sent");
    return EXIT_USAGE;
}

}  // namespace

int check_change(const ChangeWords& words, ChangeRequest& request, std::ostream& err) {
    std::string error;
    if (parse_target(words.target, request.target, error) != 0) {
        return refuse(err, error);
    }
    if (words.no_scan && !request.target.by_uid) {
        return refuse(err, "--no-scan needs the target's UID, not an address");
    }
    const bool takes_address = request.action != Action::dhcp_on;
    if (!takes_address && !words.address.empty()) {
        return refuse(err, "dhcp on takes no address (\"" + words.address + "\")");
    }
    if (takes_address &&
        parse_address_and_mask(words.address, words.mask, request.address, request.mask, error) != 0) {
        return refuse(err, words.address.empty() ? "dhcp off needs the static ADDRESS [MASK] to use" : error);
    }
    request.rules = {words.allow_link_local, words.force};
    // The fixed rules and this PC's addresses now, before listening; another device's address once heard.
    if (const int refused = check_request_address(request, request.target.uid, host_addresses(), {}, error);
        refused != ADDRESS_OK) {
        return refuse(err, error + override_words(refused));
    }
    request.verify = !words.no_verify;
    request.verify_ms = words.verify_ms;
    request.window_ms = words.window_ms;
    request.json = words.json;
    request.log_path = words.log_path;
    request.no_scan = words.no_scan;
    request.dry_run = words.dry_run;
    request.interfaces = words.interfaces;
    request.progress = platform::is_terminal(stderr);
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
