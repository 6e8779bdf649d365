#pragma once

// One change asked of one device, as typed on devipctl's command line, given
// to Python or sent by the page: its words checked into a request before
// anything is heard or sent, and the change that the request makes of the
// device once it is found.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "ctl/core/change.hpp"
#include "ctl/core/conflicts.hpp"
#include "ctl/core/engine.hpp"
#include "ctl/core/input.hpp"
#include "ctl/core/listener.hpp"
#include "ctl/core/scan.hpp"
#include "ctl/core/stop.hpp"

namespace devip::ctl {

struct ChangeRequest {
    Action action = Action::set_ip;
    Target target;
    Ipv4Bytes address{};  // set-ip, set-root-ip, DHCP off
    Ipv4Bytes mask{};
    bool verify = true;
    std::uint32_t verify_ms = VERIFY_WINDOW_MS;
    std::uint32_t window_ms = LIST_WINDOW_MS;  // the scan for the target
    bool json = false;
    std::string log_path;  // empty: no log
    bool no_scan = false;  // send by UID through every interface without looking first
    std::vector<std::string> interfaces;
    bool progress = false;
    AddressRules rules;    // --allow-link-local, --force
    bool dry_run = false;  // find the target and check the address, then say what would be sent
    StopCheck stop;        // empty: the process's stop signals
    StopCheck abort;       // ends the verification under way at once, unseen; empty: never
};

// Who asks for a change. devipctl's command line and Python share its words;
// the page names its device by UID only and its change by name, and has no
// --force or --allow-link-local to point at.
enum class ChangeFront { command_line, page };

// The words of a change as typed, or as the page sent them, before they are checked.
struct ChangeWords {
    ChangeFront front = ChangeFront::command_line;
    std::string action;  // the page's: set-ip, set-root-ip, dhcp-on or dhcp-off
    std::vector<std::string> interfaces;
    std::uint32_t window_ms = LIST_WINDOW_MS;
    bool json = false;
    std::string target;
    std::string state;  // dhcp: on or off
    std::string address;
    std::string mask;
    std::uint32_t verify_ms = VERIFY_WINDOW_MS;
    bool no_verify = false;
    std::string log_path;
    bool no_scan = false;
    bool force = false;
    bool allow_link_local = false;
    bool dry_run = false;
};

// Checks a change's words into `request`, the one check of every front end:
// the target, the action (the page's by name; otherwise the request's own),
// the address and mask, then the address against this PC's `host` addresses
// and the devices `heard` (none yet: the fixed rules and the host only).
// Leaves the request's action (but the page's), `progress` and `stop` as they
// are. Returns 0, or 1 with `reason`; nothing is sent either way.
int check_change(const ChangeWords& words, const std::vector<HostAddress>& host,
                 const std::vector<HeardDevice>& heard, ChangeRequest& request, std::string& reason);

// check_change as devipctl and Python ask it, before anything is heard:
// against this PC's addresses now. Returns EXIT_OK, or EXIT_USAGE after
// saying why on `err`.
int check_change(const ChangeWords& words, ChangeRequest& request, std::ostream& err);

// Whether the request's address may be given to the device `uid`, with
// check_new_address against this PC's `host` addresses and the `devices`
// heard (none yet: only the fixed rules and the host). dhcp on has no
// address. Returns 0, or 1 with `reason`.
int check_request_address(const ChangeRequest& request, std::uint64_t uid,
                          const std::vector<HostAddress>& host, const std::vector<HeardDevice>& devices,
                          std::string& reason);

// The change that a request asks of the device `uid`.
Change change_of(const ChangeRequest& request, std::uint64_t uid);

}  // namespace devip::ctl
