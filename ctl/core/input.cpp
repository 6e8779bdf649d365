#include "ctl/core/input.hpp"

#include <algorithm>
#include <numeric>

namespace devip::ctl {

namespace {

bool all_of_set(const std::string& text, const char* set) {
    return !text.empty() && text.find_first_not_of(set) == std::string::npos;
}

int refuse(std::string& error, const std::string& reason) {
    error = reason;
    return 1;
}

int parse_dotted(const std::string& text, const char* what, Ipv4Bytes& bytes, std::string& error) {
    if (parse_ipv4(text, bytes) != 0) {
        return refuse(error, std::string(what) + " \"" + text +
                                 "\" is not an IPv4 address (four numbers 0-255 joined by dots)");
    }
    return 0;
}

}  // namespace

int parse_target(const std::string& text, Target& target, std::string& error) {
    Target parsed;
    if (text.find('.') != std::string::npos) {
        if (parse_ipv4(text, parsed.address) != 0) {
            return refuse(error, "target \"" + text + "\" is neither a device UID nor an IPv4 address");
        }
    } else {
        if (parse_uid(text, parsed.uid) != 0) {
            return refuse(error, "target \"" + text +
                                     "\" is neither a device UID (1 to 16 hex digits) nor an IPv4 address");
        }
        parsed.by_uid = true;
    }
    target = parsed;
    return 0;
}

std::string printable(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            shown += "\\x";
            shown += digits[byte >> 4U];
            shown += digits[byte & 0xfU];
        } else {
            shown += c;
        }
    }
    return shown;
}

int parse_address_and_mask(const std::string& address_text, const std::string& mask_text, Ipv4Bytes& address,
                           Ipv4Bytes& mask, std::string& error) {
    Ipv4Bytes parsed_address{};
    Ipv4Bytes parsed_mask{};
    const auto slash = address_text.find('/');
    if (slash != std::string::npos) {
        if (!mask_text.empty()) {
            return refuse(error, "\"" + address_text + "\" has a prefix length and a mask \"" + mask_text +
                                     "\" follows: give only one of them");
        }
        const std::string prefix = address_text.substr(slash + 1);
        if (!all_of_set(prefix, "0123456789") || prefix.size() > 2 || std::stoul(prefix) > 32) {
            return refuse(error,
                          "prefix length \"" + prefix + "\" in \"" + address_text + "\" is not 0 to 32");
        }
        if (parse_dotted(address_text.substr(0, slash), "address", parsed_address, error) != 0) {
            return 1;
        }
        parsed_mask = prefix_mask(static_cast<unsigned>(std::stoul(prefix)));
    } else {
        if (parse_dotted(address_text, "address", parsed_address, error) != 0) {
            return 1;
        }
        if (mask_text.empty()) {
            return refuse(error,
                          "no mask for " + address_text + ": give MASK or write " + address_text + "/PREFIX");
        }
        if (parse_dotted(mask_text, "mask", parsed_mask, error) != 0) {
            return 1;
        }
        if (!is_contiguous_mask(parsed_mask)) {
            return refuse(error, "mask " + mask_text + " is not contiguous (ones, then zeros)");
        }
    }

    if (const HostPart part = host_part(parsed_address, parsed_mask); part != HostPart::host) {
        return refuse(error, format_ipv4(parsed_address) + " is the " +
                                 (part == HostPart::network ? "network" : "broadcast") + " address of mask " +
                                 format_ipv4(parsed_mask));
    }
    address = parsed_address;
    mask = parsed_mask;
    return 0;
}

std::string address_mask_text(const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    return format_ipv4(address) + "/" + format_ipv4(mask);
}

std::size_t edit_distance(const std::string& a, const std::string& b) {
    // Three rows of the table: a swap looks two rows back.
    std::vector<std::size_t> before(b.size() + 1);
    std::vector<std::size_t> last(b.size() + 1);
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(last.begin(), last.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t substitution = last[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, substitution});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                row[j] = std::min(row[j], before[j - 2] + 1);
            }
        }
        before.swap(last);
        last.swap(row);
    }
    return last[b.size()];
}

std::string nearest_word(const std::string& word, const std::vector<std::string>& candidates,
                         std::size_t most) {
    std::string nearest;
    std::size_t nearest_distance = most + 1;
    for (const auto& candidate : candidates) {
        const std::size_t distance = edit_distance(word, candidate);
        // Among equals, one that goes on from the word ("of": off, not on).
        const bool better =
            distance < nearest_distance || (distance == nearest_distance && !nearest.empty() &&
                                            nearest.rfind(word, 0) != 0 && candidate.rfind(word, 0) == 0);
        if (better && candidate != word) {
            nearest = candidate;
            nearest_distance = distance;
        }
    }
    return nearest;
}

}  // namespace devip::ctl
