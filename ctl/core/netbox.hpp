#pragma once

// NetBox's IP-address bulk import, both ways (the columns of NetBox 4.1's
// IP address import form, of which only three are used):
//
//   address,status,description
//   198.18.0.11/15,active,uid=a1b2c3d400000001 interface=eth1
//
// `list --netbox` writes the devices heard so; `diff --netbox` and
// `apply --netbox` read an export of IP addresses back as a plan: each row
// whose description holds uid=UID is that device's row (address in CIDR form),
// the other rows are skipped, whatever other columns the export has.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/ipv4_text.hpp"
#include "ctl/core/conflicts.hpp"
#include "ctl/core/plan.hpp"

namespace devip::ctl {

constexpr const char* NETBOX_CSV_HEADER = "address,status,description\n";

// Why a heard device cannot be imported as it is: its address is another
// device's or this PC's (as list --csv leaves it out), or its mask has no
// prefix length; empty when it can.
std::string netbox_left_out(const Ipv4Bytes& mask, const std::vector<Conflict>& conflicts);

// One import row: "198.18.0.11/15,active,uid=a1b2c3d400000001 interface=eth1\n".
std::string netbox_row(std::uint64_t uid, const Ipv4Bytes& address, const Ipv4Bytes& mask,
                       const std::string& interface);

// A NetBox export as the plan text parse_plan reads ("uid,ip,mask"), line
// for line, so that a plan error names the export's own line. The header
// needs an address column ("address" or "IP Address", in any case) and a
// description column; `skipped` counts the rows without uid=. Returns 0, or
// 1 with every error in `errors`, in line order (a line that is no CSV, a
// header without those columns, no row with a uid=).
int netbox_plan_text(const std::string& netbox, std::string& plan, std::size_t& skipped,
                     std::vector<PlanError>& errors);

// Turns a NetBox export `text` into its plan text in place, saying on `err`
// how many rows were skipped. Returns 0, or 1 with every error in `errors`.
int netbox_as_plan(std::string& text, std::vector<PlanError>& errors, std::ostream& err);

}  // namespace devip::ctl
