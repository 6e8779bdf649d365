#pragma once

// `devipctl apply`'s plan: a CSV file with one row per device, checked as a
// whole before anything is sent, and compared with what the devices announce.
//
//   uid,ip,mask,root_ip,root_mask,dhcp          header: uid, ip, mask required,
//   a1b2c3d400000001,198.18.5.5,255.255.0.0,,,   the others optional, any order
//   a1b2c3d400000002,198.18.5.6/16,,,,off        ip as A/P with mask empty
//   a1b2c3d400000003,,,198.18.0.1,255.255.0.0,on  dhcp on: ip and mask may be empty
//   # a comment; blank lines are skipped
//
// Header names in any case; a byte order mark at the start is skipped; a
// field may be in double quotes, "" in it standing for one quote.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ipv4_text.hpp"
#include "ctl/core/change.hpp"
#include "ctl/core/conflicts.hpp"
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
    // False only for a row with dhcp on and neither ip nor mask: DHCP gives the address.
    bool has_address = true;
};

// What kind of problem a plan's error is: a row that cannot be read, an
// address refused by the rules, or one taken by a device heard.
enum class PlanProblem { syntax, refused, taken };

struct PlanError {
    std::size_t line = 0;
    std::string message;
    PlanProblem problem = PlanProblem::syntax;
};

// Splits one line of CSV at its commas. A field in double quotes may hold
// commas, and "" in it stands for one quote (as spreadsheets write CSV);
// spaces around a field are dropped, those inside quotes kept. Returns false
// with `error` set when a quote is left open or text follows a closing quote:
// a field never spans lines, as no value of a plan holds a line break.
bool split_fields(const std::string& line, std::vector<std::string>& fields, std::string& error);

// `text` as one CSV field that split_fields reads back: in double quotes,
// each quote doubled, when it holds a comma or a quote.
std::string csv_field(const std::string& text);

// Some editors write it before UTF-8 text.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// `text` without the spaces, tabs and carriage returns around it.
std::string trimmed(const std::string& text);

// `text` with A to Z as a to z: names of columns, keys, words.
std::string lower_case(std::string text);

// Reads a whole plan. Returns 0 with every row in `rows`, or 1 with every
// error in `errors` (in line order) and `rows` not to be used.
int parse_plan(const std::string& text, std::vector<PlanRow>& rows, std::vector<PlanError>& errors);

// "line 4: ..." as printed.
std::string plan_error_text(const PlanError& error);

// Checks every row's addresses with check_new_address before anything is
// heard: its IP against this PC's `host` addresses, its root IP as a root.
// (Two rows with one address are parse_plan's error.) Returns 0, or 1 with
// every refusal in `errors`, in line order.
int check_plan_addresses(const std::vector<PlanRow>& rows, const AddressRules& rules,
                         const std::vector<HostAddress>& host, std::vector<PlanError>& errors);

// The plan as a CSV header line and one row per device, which apply reads as
// a plan that changes nothing.
constexpr const char* PLAN_CSV_HEADER = "uid,ip,mask\n";

// One row of that CSV: "a1b2c3d400000001,198.18.0.11,255.254.0.0\n". A device
// whose address apply would refuse (another device's, or this PC's) is
// written as a comment that gives the reason, so the CSV stays a plan.
std::string plan_csv_row(std::uint64_t uid, const Ipv4Bytes& address, const Ipv4Bytes& mask,
                         const std::vector<Conflict>& conflicts = {});

enum class RowVerdict { unchanged, change, not_found };

// What one row asks of the device that announced itself.
struct RowPlan {
    PlanRow row;
    RowVerdict verdict = RowVerdict::not_found;
    HeardDevice device;  // as heard; meaningful unless not_found
};

// Compares each row with the devices heard. A row is unchanged when its
// device announces the row's address and mask: the root address and DHCP are
// not announced, so they are sent only along with a change of address. A row
// without an address is never unchanged, as nothing announced can show it.
std::vector<RowPlan> diff_plan(const std::vector<PlanRow>& rows, const Hearing& hearing);

// Whether a listening for the plan's `rows` may end: once every row's device
// and each of the `interfaces` listened on has been heard (an announcement
// brings its LAN's whole table, so the devices no row names are known too).
HearingDone plan_heard(const std::vector<PlanRow>& rows, std::size_t interfaces);

// Refuses each row without an address, for a command that compares the
// address announced with the row's (`command`: "diff", "keep"). Returns 0, or
// 1 with the errors added to `errors`.
int require_addresses(const std::vector<PlanRow>& rows, const char* command, std::vector<PlanError>& errors);

// After the scan: refuses a row that moves its device to an address that a
// device the plan leaves there announces (a device whose own row moves it
// away frees its address; one turning DHCP on stays where it is heard until
// DHCP moves it), unless `rules.force`. Returns 0, or 1 with every
// refusal in `errors`, in line order.
int check_plan_against_heard(const std::vector<RowPlan>& plans, const Hearing& hearing,
                             const AddressRules& rules, std::vector<PlanError>& errors);

}  // namespace devip::ctl
