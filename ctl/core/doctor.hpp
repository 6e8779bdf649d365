#pragma once

// `devipctl doctor`: why devip finds nothing, in one run. Each check is PASS,
// INFO, WARN or FAIL with a one-line hint: the interfaces that are up (and
// have a link), those switched off, devip's two ports free and a socket tied
// to each interface, and one listening window with what each interface heard
// and the devices' conflicts.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ctl/core/conflicts.hpp"
#include "ctl/core/input.hpp"
#include "ctl/core/report.hpp"
#include "ctl/core/scan.hpp"
#include "platform/platform.hpp"

namespace devip::ctl {

// INFO: worth knowing, nothing wrong (an interface switched off, a port shared with devipctl).
enum class CheckStatus { pass, warn, fail, info };

struct Check {
    std::string name;       // "port 50003", "interface", "listen"
    std::string interface;  // empty: the host as a whole
    CheckStatus status = CheckStatus::pass;
    std::string detail;
    std::string hint;  // empty for PASS
};

struct DoctorRequest {
    bool json = false;
    std::uint32_t window_ms = LIST_WINDOW_MS;
};

// The port check's verdict from the bind's error and who holds the port;
// `shared`: a bind with address reuse succeeded, so the holder is a devipctl
// that shares the port (serve, watch), which is INFO, not FAIL.
Check port_check(std::uint16_t port, const std::string& interface, const std::error_code& bound,
                 const std::vector<platform::PortHolder>& holders, bool shared = false);

// The interface check of a listed IPv4 interface from its link (nullptr:
// not in the system's link listing): PASS when up with a carrier, FAIL
// without one.
Check interface_check(const LocalInterface& interface, const platform::LinkState* link);

// INFO for a link that is administratively down (loopback and up links: no check, `false`).
bool down_link_check(const platform::LinkState& link, Check& check);

// INFO for a link that is up without a carrier and holds no listed
// interface (Windows lists an adapter without a link apart): its name and
// that it has no link.
bool unlinked_check(const platform::LinkState& link, const std::vector<LocalInterface>& interfaces,
                    Check& check);

// The exact command that lets `program`'s inbound UDP 50002 and 50003 in
// (an administrator's console).
std::string firewall_rule_command(const std::string& program);

// The host firewall's checks: "firewall" (each profile on or off, and which
// are active), "firewall rule 50002" and "firewall rule 50003" (a rule that
// lets this program's port in), and per interface "network category"
// (Public, Private, Domain; FAIL for Public where the firewall drops the
// announcements). Where no such firewall applies (Linux), one INFO saying so.
std::vector<Check> firewall_checks(const platform::FirewallState& firewall,
                                   const platform::NetworkCategories& categories,
                                   const std::vector<LocalInterface>& interfaces);

// WARN for one device with conflicts, heard on `interface`.
Check conflict_check(const std::string& interface, const HeardDevice& device,
                     const std::vector<Conflict>& conflicts);

// The listening check of one interface from its tally and the devices it heard.
Check listen_check(const std::string& interface, const InterfaceTally& tally, std::size_t devices,
                   std::uint32_t window_ms);

// "PASS  port 50003 on eth1: free" with ". Hint: ..." after a WARN or FAIL.
std::string check_text(const Check& check);

nlohmann::ordered_json check_json(const Check& check);

// `doctor --json`: every check and "ok", false after a FAIL.
nlohmann::ordered_json doctor_json(const std::vector<Check>& checks);

// Runs every check and prints them. Returns EXIT_OK without a FAIL, EXIT_ENVIRONMENT with one.
int run_doctor(const DoctorRequest& request, std::ostream& out, std::ostream& err);

}  // namespace devip::ctl
