#include "ctl/core/conflicts.hpp"

#include <algorithm>

#include "common/address_rules.hpp"
#include "ctl/core/input.hpp"
#include "discovery/local_interfaces.hpp"
#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

Ipv4Bytes bytes_of(const asio::ip::address_v4& address) { return address.to_bytes(); }

bool in_block(const Ipv4Bytes& address, std::uint32_t base, unsigned prefix) {
    return (ipv4_value(address) & ipv4_value(prefix_mask(prefix))) == base;
}

// The reserved block that holds `address` in devipctl's words, or nullptr.
const char* reserved_block(const Ipv4Bytes& address) {
    switch (unusable_block(address)) {
        case UnusableBlock::limited_broadcast:
            return "the limited broadcast address";
        case UnusableBlock::loopback:
            return "a loopback address (127.0.0.0/8)";
        case UnusableBlock::this_network:
            return "in 0.0.0.0/8, which names this host, not a device";
        case UnusableBlock::multicast:
            return "a multicast address (224.0.0.0/4)";
        case UnusableBlock::reserved:
            return "a reserved address (240.0.0.0/4)";
        case UnusableBlock::none:
            break;
    }
    return nullptr;
}

const HostAddress* held_by_host(const Ipv4Bytes& address, const std::vector<HostAddress>& host) {
    const auto found = std::find_if(host.begin(), host.end(),
                                    [&address](const HostAddress& own) { return own.address == address; });
    return found == host.end() ? nullptr : &*found;
}

const HeardDevice* held_by_other(std::uint64_t uid, const Ipv4Bytes& address,
                                 const std::vector<HeardDevice>& devices) {
    const auto found = std::find_if(devices.begin(), devices.end(), [&](const HeardDevice& device) {
        return device.uid != uid && device.address == address;
    });
    return found == devices.end() ? nullptr : &*found;
}

}  // namespace

std::vector<HostAddress> host_addresses() {
    std::vector<HostAddress> host;
    for (const auto& link : platform::list_links()) {
        for (const auto& each : link.addresses) {
            HostAddress own{bytes_of(each.address), bytes_of(each.mask), link.name,
                            link.up && link.carrier && !link.loopback};
            if (own.mask == Ipv4Bytes{}) {
                lookup_subnet_mask(own.mask, format_ipv4(own.address));
            }
            host.push_back(own);
        }
    }
    return host;
}

const char* conflict_name(Conflict conflict) { return CONFLICTS[static_cast<std::size_t>(conflict)].name; }

std::string conflict_words(Conflict conflict) {
    const ConflictEntry& entry = CONFLICTS[static_cast<std::size_t>(conflict)];
    return std::string(entry.name) + ": " + entry.explanation;
}

namespace {

// The conflicts after duplicate_ip (which the caller has judged) in the enum's order.
std::vector<Conflict> add_host_conflicts(std::vector<Conflict> conflicts, const Ipv4Bytes& address,
                                         const std::vector<HostAddress>& host) {
    if (held_by_host(address, host) != nullptr) {
        conflicts.push_back(Conflict::local_address);
    }
    const bool shared = std::any_of(host.begin(), host.end(), [&address](const HostAddress& own) {
        const std::uint32_t mask = ipv4_value(own.mask);
        return own.reaches_lan && (ipv4_value(own.address) & mask) == (ipv4_value(address) & mask);
    });
    if (!shared) {
        conflicts.push_back(Conflict::no_local_subnet);
    }
    return conflicts;
}

}  // namespace

std::vector<Conflict> device_conflicts(std::uint64_t uid, const Ipv4Bytes& address,
                                       const std::vector<HeardDevice>& devices,
                                       const std::vector<HostAddress>& host) {
    std::vector<Conflict> conflicts;
    if (held_by_other(uid, address, devices) != nullptr) {
        conflicts.push_back(Conflict::duplicate_ip);
    }
    return add_host_conflicts(std::move(conflicts), address, host);
}

AddressIndex index_addresses(const std::vector<HeardDevice>& devices) {
    AddressIndex index;
    index.reserve(devices.size());
    for (const auto& device : devices) {
        AddressHolders& holders = index[ipv4_value(device.address)];
        holders.uid = holders.devices == 0 ? device.uid : holders.uid;
        ++holders.devices;
    }
    return index;
}

std::vector<Conflict> device_conflicts(std::uint64_t uid, const Ipv4Bytes& address,
                                       const AddressIndex& devices, const std::vector<HostAddress>& host) {
    std::vector<Conflict> conflicts;
    const auto holders = devices.find(ipv4_value(address));
    // One entry per UID: a second holder, or a first that is another UID, is another device.
    if (holders != devices.end() && (holders->second.devices > 1 || holders->second.uid != uid)) {
        conflicts.push_back(Conflict::duplicate_ip);
    }
    return add_host_conflicts(std::move(conflicts), address, host);
}

namespace {

// The conflicts of the device's address, and duplicate_uid last, in the enum's order.
std::vector<Conflict> with_uid_conflict(std::vector<Conflict> conflicts, const HeardDevice& device) {
    if (announced_twice(device)) {
        conflicts.push_back(Conflict::duplicate_uid);
    }
    return conflicts;
}

}  // namespace

std::vector<Conflict> device_conflicts(const HeardDevice& device, const std::vector<HeardDevice>& devices,
                                       const std::vector<HostAddress>& host) {
    return with_uid_conflict(device_conflicts(device.uid, device.address, devices, host), device);
}

std::vector<Conflict> device_conflicts(const HeardDevice& device, const AddressIndex& devices,
                                       const std::vector<HostAddress>& host) {
    return with_uid_conflict(device_conflicts(device.uid, device.address, devices, host), device);
}

std::string duplicate_uid_words(const HeardDevice& device, const std::vector<LocalInterface>& interfaces) {
    if (!announced_twice(device)) {
        return {};
    }
    const auto where = [&interfaces](std::size_t interface, const Ipv4Bytes& source) {
        const std::string name = interface < interfaces.size() ? interfaces[interface].name
                                                               : "interface " + std::to_string(interface);
        return "on " + name + " from " + format_ipv4(source);
    };
    return uid_text(device.uid) + " is announced " + where(device.other_interface, device.other_source) +
           " and " + where(device.interface, device.source) + " (duplicate_uid)";
}

std::vector<std::string> conflict_names(const std::vector<Conflict>& conflicts) {
    std::vector<std::string> names;
    for (const Conflict conflict : conflicts) {
        names.emplace_back(conflict_name(conflict));
    }
    return names;
}

int check_new_address(const Ipv4Bytes& address, AddressRole role, std::uint64_t uid,
                      const AddressRules& rules, const std::vector<HostAddress>& host,
                      const std::vector<HeardDevice>& devices, std::string& reason) {
    const std::string text = format_ipv4(address);
    if (const char* block = reserved_block(address); block != nullptr) {
        reason = text + " is " + block + ", which no device may have";
        return ADDRESS_RESERVED;
    }
    if (!rules.allow_link_local && in_block(address, 0xA9FE0000U, 16)) {
        reason = text + " is link-local (169.254.0.0/16), which a device picks for itself";
        return ADDRESS_LINK_LOCAL;
    }
    if (role == AddressRole::root_ip) {
        return ADDRESS_OK;
    }
    if (const HostAddress* own = held_by_host(address, host); own != nullptr) {
        reason = text + " is this PC's own address" +
                 (own->interface.empty() ? "" : " (on " + own->interface + ")");
        return ADDRESS_LOCAL;
    }
    if (const HeardDevice* other = held_by_other(uid, address, devices); other != nullptr && !rules.force) {
        reason = text + " is announced by another device, " + uid_text(other->uid);
        return ADDRESS_TAKEN;
    }
    return ADDRESS_OK;
}

std::string override_words(int refusal) {
    switch (refusal) {
        case ADDRESS_LINK_LOCAL:
            return " (--allow-link-local gives it anyway)";
        case ADDRESS_TAKEN:
            return " (--force gives it anyway)";
        default:
            break;
    }
    return {};
}

}  // namespace devip::ctl
