/*
 * Turns CSV plan text into checked rows and compares them with the devices heard, gathering errors
 * by line instead of stopping at the first. parse_plan maps the header once, reads each row
 * through that map, then looks for repeats among the rows that passed. The address checks come in
 * two stages: check_plan_addresses needs only the rows, check_plan_against_heard needs the
 * verdicts that diff_plan gives after a scan. Nothing is kept between calls: rows and errors
 * travel in the caller's vectors. The writers, plan_csv_row and csv_field, produce text that the
 * same reader takes.
 */
#include "ctl/core/plan.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "ctl/core/input.hpp"

namespace devip::ctl {

namespace {

// PLAN_COLUMNS by index.
enum Column { UID, IP, MASK, ROOT_IP, ROOT_MASK, DHCP, COLUMN_COUNT };
// Column values index both PLAN_COLUMNS and field_of, so the two orders must agree. MASK is 2, so
// the required columns must be exactly the first three, which read_header's last loop relies on.
static_assert(COLUMN_COUNT == PLAN_COLUMN_COUNT && std::string_view(PLAN_COLUMNS[DHCP]) == "dhcp" &&
              std::string_view(PLAN_COLUMNS[ROOT_IP]) == "root_ip" && MASK + 1 == PLAN_REQUIRED_COLUMNS);

// The separator of a header that is one field but holds another separator
// than the comma, in words; nullptr for any other header.
const char* foreign_separator(const std::vector<std::string>& names) {
    // A header with a comma outside quotes has at least two names, so only a single name can point
    // to another separator.
    if (names.size() != 1) {
        return nullptr;
    }
    // The semicolon is looked for first: a header holding both semicolons and tabs is reported as
    // separated by ";".
    if (names[0].find(';') != std::string::npos) {
        return "\";\"";
    }
    return names[0].find('\t') != std::string::npos ? "tabs" : nullptr;
}

// "uid, ip, mask, ...".
std::string known_columns() {
    std::string names;
    for (const char* name : PLAN_COLUMNS) {
        names += (names.empty() ? "" : ", ") + std::string(name);
    }
    return names;
}

// Compares exactly, so the caller passes the name already in lower case.
bool ignored_column(const std::string& name) {
    return std::find(std::begin(PLAN_IGNORED_COLUMNS), std::end(PLAN_IGNORED_COLUMNS), name) !=
           std::end(PLAN_IGNORED_COLUMNS);
}

// Maps each column of the header to its field index, and counts the header's
// fields in `fields` (the ignored columns too). Returns false after adding the errors.
bool read_header(const std::string& line, std::size_t number, std::vector<int>& field_of, std::size_t& fields,
                 std::vector<PlanError>& errors) {
    // -1 marks a column the header lacks; read_row reads such a column as an empty field.
    field_of.assign(COLUMN_COUNT, -1);
    std::vector<std::string> names;
    std::string error;
    if (!split_fields(line, names, error)) {
        errors.push_back({number, error});
        return false;
    }
    // Checked before the names, since "uid;ip;mask" would otherwise be reported as one unknown
    // column, which hides the real cause.
    if (const char* separator = foreign_separator(names)) {
        errors.push_back({number, std::string("fields are separated by ") + separator +
                                      "; devipctl reads comma-separated plans"});
        return false;
    }
    // Ignored columns count too, because parse_plan wants every row to have as many fields as the
    // header.
    fields = names.size();
    bool good = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto* known = std::find(std::begin(PLAN_COLUMNS), std::end(PLAN_COLUMNS), lower_case(names[i]));
        if (known == std::end(PLAN_COLUMNS) && ignored_column(lower_case(names[i]))) {
            continue;  // read past: serve's download adds what the operator may want to see
        }
        if (known == std::end(PLAN_COLUMNS)) {
            errors.push_back(
                {number, "unknown column \"" + names[i] + "\" (known: " + known_columns() + ")"});
            good = false;
            continue;
        }
        // The slot holds the column's field index. With "uid,ip,mask,ip" the ip slot is already 1
        // when i is 3, so the header is refused.
        int& slot = field_of[static_cast<std::size_t>(known - std::begin(PLAN_COLUMNS))];
        if (slot >= 0) {
            errors.push_back({number, "column \"" + names[i] + "\" given twice"});
            good = false;
        }
        slot = static_cast<int>(i);
    }
    // Runs over every required column, so a header lacking both ip and mask gets both errors at
    // once.
    for (std::size_t column = 0; column < PLAN_REQUIRED_COLUMNS; ++column) {
        if (field_of[column] < 0) {
            errors.push_back(
                {number, std::string("the header has no \"") + PLAN_COLUMNS[column] + "\" column"});
            good = false;
        }
    }
    return good;
}

// Checks one row's fields into `row`, adding one error per bad field.
void read_row(const std::vector<std::string>& fields, const std::vector<int>& field_of, PlanRow& row,
              std::vector<PlanError>& errors) {
    // The index needs no bounds check here: parse_plan passes only rows with the header's field
    // count, and read_header takes each index from that same count.
    const auto field = [&](Column column) {
        const int index = field_of[column];
        return index < 0 ? std::string() : fields[static_cast<std::size_t>(index)];
    };
    // Adds an error and lets the checks go on, so one row can report a bad uid, ip, root_ip and
    // dhcp together. parse_plan drops the row when any was added.
    const auto refuse = [&](const std::string& message) { errors.push_back({row.line, message}); };
    const std::string uid = field(UID);
    if (parse_uid(uid, row.uid) != 0) {
        refuse("uid \"" + uid + "\" is not 1 to 16 hex digits");
    }
    std::string error;
    // Values are compared as written, unlike header names. A row with no ip, no mask and "ON"
    // fails here with "no ip" and again below for its dhcp value. A mask without an ip is refused
    // even with dhcp on.
    if (field(IP).empty() && field(MASK).empty() && field(DHCP) == "on") {
        row.has_address = false;  // DHCP gives it
    } else if (field(IP).empty()) {
        refuse("no ip");
    } else if (parse_address_and_mask(field(IP), field(MASK), row.address, row.mask, error) != 0) {
        refuse("ip: " + error);
    }
    if (!field(ROOT_IP).empty()) {
        row.has_root = true;
        if (parse_address_and_mask(field(ROOT_IP), field(ROOT_MASK), row.root_address, row.root_mask,
                                   error) != 0) {
            refuse("root_ip: " + error);
        }
    } else if (!field(ROOT_MASK).empty()) {
        // Without this error a lone root_mask would be dropped silently, as has_root stays false.
        refuse("root_mask \"" + field(ROOT_MASK) + "\" without root_ip");
    }
    // An empty or absent dhcp field leaves the row at DhcpWish::keep.
    const std::string dhcp = field(DHCP);
    if (dhcp == "on") {
        row.dhcp = DhcpWish::on;
    } else if (dhcp == "off") {
        row.dhcp = DhcpWish::off;
    } else if (!dhcp.empty()) {
        refuse("dhcp \"" + dhcp + "\" is not on, off or empty");
    }
}

// A UID or an address given by two rows: the later row is the one in error.
void find_repeats(const std::vector<PlanRow>& rows, std::vector<PlanError>& errors) {
    std::map<std::uint64_t, std::size_t> uid_lines;
    std::map<std::uint32_t, std::size_t> address_lines;
    for (const auto& row : rows) {
        const auto uid = uid_lines.emplace(row.uid, row.line);
        if (!uid.second) {
            errors.push_back({row.line, "uid " + uid_text(row.uid) + " is already on line " +
                                            std::to_string(uid.first->second)});
        }
        // Rows left to DHCP all hold the default address and would otherwise count as repeats of
        // each other.
        if (!row.has_address) {
            continue;
        }
        const auto address = address_lines.emplace(ipv4_value(row.address), row.line);
        if (!address.second) {
            errors.push_back({row.line, "ip " + format_ipv4(row.address) + " is already given on line " +
                                            std::to_string(address.first->second)});
        }
    }
}

}  // namespace

// Each pass of the loop reads one field and leaves `at` on the comma after it or at the end of the
// line. The min calls turn npos into the line's size, so `at` never passes the end.
bool split_fields(const std::string& line, std::vector<std::string>& fields, std::string& error) {
    fields.clear();
    std::size_t at = 0;
    for (;;) {
        at = std::min(line.find_first_not_of(" \t", at), line.size());
        std::string field;
        if (at < line.size() && line[at] == '"') {
            // Starts after the opening quote and ends on the closing one: a quote followed by
            // another adds one quote and goes on, any other quote closes the field. So "a""b" in
            // quotes reads as a"b.
            for (++at;; ++at) {
                if (at >= line.size()) {
                    error = "field " + std::to_string(fields.size() + 1) + ": a quote is not closed";
                    return false;
                }
                if (line[at] == '"') {
                    if (at + 1 >= line.size() || line[at + 1] != '"') {
                        break;
                    }
                    ++at;  // "" is one quote
                }
                field += line[at];
            }
            at = std::min(line.find_first_not_of(" \t", at + 1), line.size());
            if (at < line.size() && line[at] != ',') {
                error = "field " + std::to_string(fields.size() + 1) + ": text after the closing quote";
                return false;
            }
        } else {
            // A quote inside a field that did not start with one is an ordinary character here.
            const auto comma = std::min(line.find(',', at), line.size());
            field = trimmed(line.substr(at, comma - at));
            at = comma;
        }
        fields.push_back(field);
        // Tested before stepping over the comma, so a trailing comma still yields a last empty
        // field: "a,b," gives three fields, and an empty line gives one.
        if (at >= line.size()) {
            return true;
        }
        ++at;  // the comma
    }
}

// Rows in error are left out of `rows` but their errors are kept, so the return value depends on
// `errors` alone.
int parse_plan(const std::string& text, std::vector<PlanRow>& rows, std::vector<PlanError>& errors) {
    rows.clear();
    errors.clear();
    std::vector<int> field_of;
    std::size_t columns = 0;
    bool have_header = false;
    bool header_good = false;
    std::size_t number = 0;
    const bool marked = text.compare(0, BYTE_ORDER_MARK.size(), BYTE_ORDER_MARK) == 0;
    for (std::size_t start = marked ? BYTE_ORDER_MARK.size() : 0; start <= text.size();) {
        const auto end = std::min(text.find('\n', start), text.size());
        // Trimming also drops the carriage return of a CRLF line, which would otherwise stick to
        // the last field.
        const std::string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        ++number;
        // The number has already gone up, so skipped lines keep later errors on the file's own
        // line numbers. Comments may also stand before the header.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (!have_header) {
            // Set even when the header turns out bad, so that the next row is not taken for a
            // header.
            have_header = true;
            header_good = read_header(line, number, field_of, columns, errors);
            continue;
        }
        if (!header_good) {
            continue;  // rows cannot be read against a header in error
        }
        std::vector<std::string> fields;
        std::string error;
        if (!split_fields(line, fields, error)) {
            errors.push_back({number, error});
            continue;
        }
        if (fields.size() != columns) {
            errors.push_back({number, std::to_string(fields.size()) + " fields where the header has " +
                                          std::to_string(columns)});
            continue;
        }
        PlanRow row;
        row.line = number;
        // read_row returns nothing; a row is good when the error count has not grown.
        const std::size_t before = errors.size();
        read_row(fields, field_of, row, errors);
        if (errors.size() == before) {
            rows.push_back(row);
        }
    }
    if (!have_header) {
        errors.push_back({number, "the plan is empty: no header line (uid,ip,mask)"});
    }
    find_repeats(rows, errors);
    // The repeats were found after all other errors, so they must be merged in by line. The stable
    // sort keeps one line's errors in the order they were found.
    std::stable_sort(errors.begin(), errors.end(),
                     [](const PlanError& a, const PlanError& b) { return a.line < b.line; });
    return errors.empty() ? 0 : 1;
}

std::string plan_error_text(const PlanError& error) {
    return "line " + std::to_string(error.line) + ": " + error.message;
}

std::vector<RowPlan> diff_plan(const std::vector<PlanRow>& rows, const Hearing& hearing) {
    // Holds pointers into hearing.devices, valid for this call only; each RowPlan gets its own
    // copy of the device.
    std::map<std::uint64_t, const HeardDevice*> heard;
    for (const auto& device : hearing.devices) {
        heard[device.uid] = &device;
    }
    std::vector<RowPlan> plans;
    for (const auto& row : rows) {
        RowPlan plan;
        plan.row = row;
        const auto found = heard.find(row.uid);
        if (found != heard.end()) {
            plan.device = *found->second;
            // has_address is tested first, so a row without an address is a change whatever its
            // device announces. A device at the row's address but with another mask is a change
            // too. A row whose device was not heard keeps the default not_found.
            plan.verdict =
                row.has_address && found->second->address == row.address && found->second->mask == row.mask
                    ? RowVerdict::unchanged
                    : RowVerdict::change;
        }
        plans.push_back(plan);
    }
    return plans;
}

HearingDone plan_heard(const std::vector<PlanRow>& rows, std::size_t interfaces) {
    // A set, so that a uid given twice is waited for once.
    std::set<std::uint64_t> wanted;
    for (const auto& row : rows) {
        wanted.insert(row.uid);
    }
    // The returned function owns its uids, so it can outlive `rows`.
    return [wanted = std::move(wanted), interfaces](const Hearing& so_far) {
        if (!every_interface_heard(so_far, interfaces)) {
            return false;
        }
        // Counts devices, not uids, so it relies on each uid appearing once in so_far.devices.
        // With no rows the target is 0, and hearing every interface is enough.
        std::size_t heard = 0;
        for (const auto& device : so_far.devices) {
            heard += wanted.count(device.uid);
        }
        return heard == wanted.size();
    };
}

int check_plan_addresses(const std::vector<PlanRow>& rows, const AddressRules& rules,
                         const std::vector<HostAddress>& host, std::vector<PlanError>& errors) {
    errors.clear();
    for (const auto& row : rows) {
        std::string reason;
        // The empty list stands for the devices heard, as no scan has run yet;
        // check_plan_against_heard covers those. A row without an address passes this test but its
        // root address is still checked.
        if (const int refused = row.has_address ? check_new_address(row.address, AddressRole::device_ip,
                                                                    row.uid, rules, host, {}, reason)
                                                : ADDRESS_OK;
            refused != ADDRESS_OK) {
            errors.push_back({row.line, "ip: " + reason + override_words(refused), PlanProblem::refused});
        }
        if (const int refused = row.has_root ? check_new_address(row.root_address, AddressRole::root_ip,
                                                                 row.uid, rules, host, {}, reason)
                                             : ADDRESS_OK;
            refused != ADDRESS_OK) {
            errors.push_back(
                {row.line, "root_ip: " + reason + override_words(refused), PlanProblem::refused});
        }
    }
    return errors.empty() ? 0 : 1;
}

std::string plan_csv_row(std::uint64_t uid, const Ipv4Bytes& address, const Ipv4Bytes& mask,
                         const std::vector<Conflict>& conflicts) {
    const std::string row = uid_text(uid) + "," + format_ipv4(address) + "," + format_ipv4(mask) + "\n";
    for (const Conflict conflict : conflicts) {
        // Other conflicts leave the row in force. The leading # makes parse_plan skip the line,
        // and the first matching conflict gives the reason.
        if (conflict == Conflict::duplicate_ip || conflict == Conflict::local_address) {
            return "# left out, " + conflict_words(conflict) + ": " + row;
        }
    }
    return row;
}

// Unlike the address checks, it does not clear `errors`, so its result tells only of its own
// refusals, not of those already there.
int require_addresses(const std::vector<PlanRow>& rows, const char* command, std::vector<PlanError>& errors) {
    int refused = 0;
    for (const auto& row : rows) {
        if (!row.has_address) {
            errors.push_back({row.line, std::string("no ip: ") + command +
                                            " compares the address announced with the row's; dhcp on "
                                            "without ip is for apply"});
            refused = 1;
        }
    }
    return refused;
}

int check_plan_against_heard(const std::vector<RowPlan>& plans, const Hearing& hearing,
                             const AddressRules& rules, std::vector<PlanError>& errors) {
    errors.clear();
    // Every device where the plan leaves it: a row's device at the row's address.
    std::vector<HeardDevice> after = hearing.devices;
    // Moving all devices first lets two of them swap: with A going from .5 to .6 and B from .6 to
    // .5, neither finds the other at its new address. A device whose row has no address stays
    // where it was heard.
    for (auto& device : after) {
        for (const auto& plan : plans) {
            if (plan.row.uid == device.uid && plan.row.has_address) {
                device.address = plan.row.address;
            }
        }
    }
    for (const auto& plan : plans) {
        std::string reason;
        // Only a real move is checked, so an unchanged row is not refused even if another device
        // shares its address. The row's own device already stands at the new address in `after`,
        // hence the uid passed along. The host list is empty because check_plan_addresses takes
        // that part.
        if (const int refused = plan.verdict == RowVerdict::change && plan.row.has_address
                                    ? check_new_address(plan.row.address, AddressRole::device_ip,
                                                        plan.row.uid, rules, {}, after, reason)
                                    : ADDRESS_OK;
            refused != ADDRESS_OK) {
            errors.push_back({plan.row.line, "ip: " + reason + override_words(refused), PlanProblem::taken});
        }
    }
    return errors.empty() ? 0 : 1;
}

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        // For example, the text a,"b comes out as "a,""b" with its outer quotes.
        quoted += c == '"' ? "\"\"" : std::string(1, c);
    }
    return quoted + "\"";
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    // A character to keep exists here, so the last position is found as well. For two spaces, uid
    // and a carriage return, first is 2 and last is 4, giving 3 characters.
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Works on ASCII letters only, independent of the locale; the bytes of other UTF-8 characters pass
// unchanged.
std::string lower_case(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace devip::ctl
