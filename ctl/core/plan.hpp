#pragma once

// `devipctl apply`'s plan: a CSV file with one row per device, checked as a
// whole before anything is sent, and compared with what the devices announce.
//
//   uid,ip,mask,root_ip,root_mask,dhcp          header: uid, ip, mask required,
//   a1b2c3d400000001,198.18.5.5,255.255.0.0,,,   the others optional, any order
//   a1b2c3d400000002,198.18.5.6/16,,,,off        ip as A/P with mask empty
//   # a comment; blank lines are skipped
//
// Header names in any case; a byte order mark at the start is skipped; a
// field may be in double quotes, "" in it standing for one quote.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ipv4_text.hpp"
#include "ctl/core/change.hpp"
#include "ctl/core/listener.hpp"

namespace devip::ctl {

// The largest plan taken: far beyond any fleet on one PC's LANs, small
// enough that a wrong file (/dev/zero, a disk image) is refused, not read.
constexpr std::size_t PLAN_MAX_BYTES = 16U << 20U;
constexpr std::size_t PLAN_MAX_ROWS = 100000;

// One row of the plan, checked.
struct PlanRow {
    std::size_t line = 0;  // 1-based line number in the file
    std::uint64_t uid = 0;
    Ipv4Bytes address{};
    Ipv4Bytes mask{};
    bool has_root = false;
    Ipv4Bytes root_address{};
    Ipv4Bytes root_mask{};
    DhcpWish dhcp = DhcpWish::keep;
};

struct PlanError {
    std::size_t line = 0;
    std::string message;
};

// Reads a whole plan. Returns 0 with every row in `rows`, or 1 with every
// error in `errors` (in line order) and `rows` not to be used.
int parse_plan(const std::string& text, std::vector<PlanRow>& rows, std::vector<PlanError>& errors);

// "line 4: ..." as printed.
std::string plan_error_text(const PlanError& error);

enum class RowVerdict { unchanged, change, not_found };

// What one row asks of the device that announced itself.
struct RowPlan {
    PlanRow row;
    RowVerdict verdict = RowVerdict::not_found;
    HeardDevice device;  // as heard; meaningful unless not_found
};

// Compares each row with the devices heard. A row is unchanged when its
// device announces the row's address and mask: the root address and DHCP are
// not announced, so they are sent only along with a change of address.
std::vector<RowPlan> diff_plan(const std::vector<PlanRow>& rows, const Hearing& hearing);

}  // namespace devip::ctl
