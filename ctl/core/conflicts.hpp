#pragma once

// Addresses that clash: what a heard device's address collides with (another
// device, this PC, no subnet of this PC), and which addresses a device must
// never be given. Every front end asks here: list, watch, the page, doctor,
// set-ip, dhcp off, apply.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ipv4_text.hpp"
#include "ctl/core/listener.hpp"
#include "ctl/core/vocabulary.hpp"

namespace devip::ctl {

// One address this PC holds, with its mask.
struct HostAddress {
    Ipv4Bytes address{};
    Ipv4Bytes mask{};
    std::string interface;
    bool reaches_lan = true;  // on a link that is up and not loopback: its subnet counts for no_local_subnet
};

// Every address of every link of this PC (down links and loopback included),
// from the platform's listing; masks the system leaves out are looked up.
std::vector<HostAddress> host_addresses();

// The word of a conflict in JSON: "duplicate_ip"...
const char* conflict_name(Conflict conflict);

// The conflict in one explaining sentence, for the end of a text list and the page.
std::string conflict_words(Conflict conflict);

// The conflicts of the device `uid` at `address` among `devices` (as heard,
// one per UID) and this PC's `host` addresses, in the order of the enum.
std::vector<Conflict> device_conflicts(std::uint64_t uid, const Ipv4Bytes& address,
                                       const std::vector<HeardDevice>& devices,
                                       const std::vector<HostAddress>& host);

// The devices that announce one address: how many, and the first one's UID.
struct AddressHolders {
    std::uint64_t uid = 0;
    std::size_t devices = 0;
};

// The heard devices by address, so that a long list asks each device's conflicts without a walk.
using AddressIndex = std::unordered_map<std::uint32_t, AddressHolders>;

// `devices` (as heard, one per UID) by address.
AddressIndex index_addresses(const std::vector<HeardDevice>& devices);

// The same conflicts as above, the devices looked up in their index.
std::vector<Conflict> device_conflicts(std::uint64_t uid, const Ipv4Bytes& address,
                                       const AddressIndex& devices, const std::vector<HostAddress>& host);

// The conflicts of a heard device: those of its address as above, and
// duplicate_uid when another announcer of its UID was heard lately.
std::vector<Conflict> device_conflicts(const HeardDevice& device, const std::vector<HeardDevice>& devices,
                                       const std::vector<HostAddress>& host);
std::vector<Conflict> device_conflicts(const HeardDevice& device, const AddressIndex& devices,
                                       const std::vector<HostAddress>& host);

// Why a change to `device` is refused when its UID is announced twice
// ("c0ffee0000000001 is announced on p1 from 198.18.0.254 and on p2 from
// 198.18.1.254"); empty when it is not.
std::string duplicate_uid_words(const HeardDevice& device, const std::vector<LocalInterface>& interfaces);

// The conflicts' words as a JSON array's strings, in order.
std::vector<std::string> conflict_names(const std::vector<Conflict>& conflicts);

// What a new address is for: a root IP may be this PC's own or another
// device's, a device's own IP may not.
enum class AddressRole { device_ip, root_ip };

struct AddressRules {
    bool allow_link_local = false;  // 169.254/16 allowed
    bool force = false;             // an address another device announces allowed
};

constexpr int ADDRESS_OK = 0;
constexpr int ADDRESS_RESERVED = 1;    // loopback, 0/8, multicast, 240/4, the limited broadcast
constexpr int ADDRESS_LINK_LOCAL = 2;  // 169.254/16 without allow_link_local
constexpr int ADDRESS_LOCAL = 3;       // this PC holds it
constexpr int ADDRESS_TAKEN = 4;       // another device announces it, without force

// Whether the device `uid` may be given `address` as `role`: never 127/8,
// 0/8, 224/4, 240/4 or 255.255.255.255; not 169.254/16 unless allowed; as its
// own IP, not an address of `host` and not one that another device of
// `devices` announces unless forced. Returns ADDRESS_OK, or the refusal's
// code with `reason` in words ("198.51.100.1 is this PC's own address (on eth1)").
int check_new_address(const Ipv4Bytes& address, AddressRole role, std::uint64_t uid,
                      const AddressRules& rules, const std::vector<HostAddress>& host,
                      const std::vector<HeardDevice>& devices, std::string& reason);

// The command-line flag that lets a refusal through, in words to follow its
// reason: " (--force gives it anyway)"; empty when none does.
std::string override_words(int refusal);

}  // namespace devip::ctl
