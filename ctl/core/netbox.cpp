/*
 * Carries devices to and from NetBox's CSV of IP addresses, with the description column holding
 * the UID as a uid= word. On the way out, netbox_left_out tells why a device cannot be exported
 * and netbox_row writes one that can. On the way in, netbox_plan_text finds the address and
 * description columns by the header and rewrites each row as a uid,ip,mask plan line.
 * netbox_as_plan wraps that for a caller that wants its text replaced in place.
 */
#include "ctl/core/netbox.hpp"

#include <algorithm>
#include <initializer_list>
#include <ostream>
#include <string_view>

#include "ctl/core/input.hpp"
#include "ctl/core/scan.hpp"
#include "discovery/device_table.hpp"

namespace devip::ctl {

namespace {

constexpr std::string_view UID_KEY = "uid=";
constexpr std::string_view INTERFACE_KEY = "interface=";

// The prefix length of a contiguous mask.
unsigned prefix_length(const Ipv4Bytes& mask) {
    unsigned length = 0;
    for (std::uint32_t value = ipv4_value(mask); (value & 0x80000000U) != 0; value <<= 1U) {
        ++length;
    }
    return length;
}

// The word after uid= in a description ("uid=a1 interface=eth1" gives "a1");
// empty when no word of it starts with uid=.
std::string uid_word(const std::string& description) {
    // The search runs on the lowered copy but the word is cut from the original, so the UID keeps
    // its case; this relies on both having the same length.
    const std::string lower = lower_case(description);
    for (std::size_t at = lower.find(UID_KEY); at != std::string::npos; at = lower.find(UID_KEY, at + 1)) {
        // The key must start a word: in "guid=5 uid=a1" the match inside guid= is passed over and
        // "a1" is returned. A bare "uid=" followed by a space gives an empty word, which the
        // caller treats as no UID.
        if (at == 0 || lower[at - 1] == ' ' || lower[at - 1] == '\t') {
            const std::size_t start = at + UID_KEY.size();
            const std::size_t end = std::min(description.find_first_of(" \t", start), description.size());
            return description.substr(start, end - start);
        }
    }
    return {};
}

// The index of the header's column named one of `names` (in any case), or -1.
int column_of(const std::vector<std::string>& header, std::initializer_list<std::string_view> names) {
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string name = lower_case(header[i]);
        // The header's name is lowered but `names` is not, so callers must pass lower case.
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

std::string netbox_left_out(const Ipv4Bytes& mask, const std::vector<Conflict>& conflicts) {
    // Just these two conflicts keep a device out; with others it is still exported. A conflict is
    // told before a bad mask, and an empty result means nothing stands in the way.
    for (const Conflict conflict : conflicts) {
        if (conflict == Conflict::duplicate_ip || conflict == Conflict::local_address) {
            return conflict_words(conflict);
        }
    }
    return is_contiguous_mask(mask) ? std::string()
                                    : "its mask " + format_ipv4(mask) + " is no prefix length";
}

std::string netbox_row(std::uint64_t uid, const Ipv4Bytes& address, const Ipv4Bytes& mask,
                       const std::string& interface) {
    const std::string description =
        std::string(UID_KEY) + uid_text(uid) + " " + std::string(INTERFACE_KEY) + interface;
    return format_ipv4(address) + "/" + std::to_string(prefix_length(mask)) + ",active," +
           csv_field(description) + "\n";
}

int netbox_plan_text(const std::string& netbox, std::string& plan, std::size_t& skipped,
                     std::vector<PlanError>& errors) {
    plan.clear();
    skipped = 0;
    errors.clear();
    bool have_header = false;
    int address_column = -1;
    int description_column = -1;
    std::size_t columns = 0;
    std::size_t rows = 0;
    std::size_t number = 0;
    // A byte order mark left in place would stick to the first header name and keep that column
    // from being found.
    const bool marked = netbox.compare(0, BYTE_ORDER_MARK.size(), BYTE_ORDER_MARK) == 0;
    for (std::size_t start = marked ? BYTE_ORDER_MARK.size() : 0; start < netbox.size();) {
        // A last line without a newline ends at the text's size; `start` then lands past it and
        // the loop ends.
        const auto end = std::min(netbox.find('\n', start), netbox.size());
        const std::string line = trimmed(netbox.substr(start, end - start));
        start = end + 1;
        ++number;
        // One plan line for each line of the export, so that the plan's errors name the export's lines.
        std::vector<std::string> fields;
        std::string error;
        if (line.empty() || line[0] == '#') {
            plan += "\n";
            continue;
        }
        if (!split_fields(line, fields, error)) {
            errors.push_back({number, error});
            plan += "\n";
            continue;
        }
        if (!have_header) {
            have_header = true;
            columns = fields.size();
            address_column = column_of(fields, {"address", "ip address"});
            description_column = column_of(fields, {"description"});
            // Without both columns no row can be read, so this error ends the reading at once;
            // errors in single rows are gathered so that one run tells them together.
            if (address_column < 0 || description_column < 0) {
                errors.push_back({number, std::string("the header has no \"") +
                                              (address_column < 0 ? "address" : "description") +
                                              "\" column (a NetBox IP-address export has both)"});
                return 1;
            }
            plan += "uid,ip,mask\n";
            continue;
        }
        // Comes before the fields are indexed: a row as wide as the header is sure to hold both
        // columns.
        if (fields.size() != columns) {
            errors.push_back({number, std::to_string(fields.size()) + " fields where the header has " +
                                          std::to_string(columns)});
            plan += "\n";
            continue;
        }
        const std::string uid = uid_word(fields[static_cast<std::size_t>(description_column)]);
        if (uid.empty()) {
            ++skipped;
            plan += "\n";
            continue;
        }
        ++rows;
        plan += csv_field(uid) + "," + csv_field(fields[static_cast<std::size_t>(address_column)]) + ",\n";
    }
    // Added when no other error explains the lack of rows. An empty export has read no line, so
    // the number is raised to 1.
    if (errors.empty() && rows == 0) {
        errors.push_back({std::max<std::size_t>(number, 1),
                          have_header ? "no row's description holds uid=" : "the export is empty"});
    }
    return errors.empty() ? 0 : 1;
}

int netbox_as_plan(std::string& text, std::vector<PlanError>& errors, std::ostream& err) {
    std::string plan;
    std::size_t skipped = 0;
    // On failure `text` is left as it was and `errors` tells why.
    if (netbox_plan_text(text, plan, skipped, errors) != 0) {
        return 1;
    }
    if (skipped != 0) {
        message(err, std::to_string(skipped) + " row(s) without uid= in the description skipped");
    }
    text = plan;
    return 0;
}

}  // namespace devip::ctl
