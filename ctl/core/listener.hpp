#pragma once

// devipctl's listener: every chosen interface at once, on the calling thread,
// for a whole window. Unlike a scan it keeps listening after a datagram that
// is no announcement (it counts it), and it merges every valid announcement
// by UID across interfaces.

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/ipv4_text.hpp"
#include "common/protocol.hpp"

namespace devip::ctl {

constexpr int LISTEN_OK = 0;
constexpr int LISTEN_CANNOT_BIND = 1;  // a socket could not be opened; `error` says where and why

// Large enough for the largest announcement (N = 255) and any UDP datagram.
constexpr std::size_t LISTEN_BUFFER_SIZE = 65536;

// Forged announcements of random UIDs must not grow a table without end:
// past this many devices a new UID is dropped (and counted), and the
// listeners that run for long forget a device not heard for FORGET_MS.
constexpr std::size_t MAX_DEVICES = 4096;
constexpr std::uint32_t FORGET_MS = 60000;

struct LocalInterface {
    std::string name;
    std::string address;  // dotted decimal
    Ipv4Bytes mask{};     // 0.0.0.0 when it could not be found
    unsigned index = 0;   // the system's interface index; 0 when not known
};

// One device as last announced; `interface` indexes the listened interfaces.
struct HeardDevice {
    std::uint64_t uid = 0;
    Ipv4Bytes address{};
    Ipv4Bytes mask{};
    std::size_t interface = 0;
    std::uint64_t heard_in = 0;  // the number of the valid datagram that last named it (Hearing::datagrams)
    std::uint32_t heard_ms = 0;  // when it was last named, in ms since the listening began
    Ipv4Bytes source{};          // the address its announcement came from; 0.0.0.0 when not known
    // Another announcer of the same UID, the last one heard before the one
    // above, and when the announcer last switched; kept by hear_device. An
    // announcer is a source address (the interface where none is known): one
    // device heard over two links of one LAN is one announcer.
    bool switched = false;
    std::size_t other_interface = 0;
    Ipv4Bytes other_source{};
    std::uint32_t switched_ms = 0;
};

// How long a switch of a UID's announcer keeps it marked as announced twice:
// two announcers taking turns switch at every announcement; a device moved to
// another LAN switches once and is unmarked this long after.
constexpr std::uint32_t DUPLICATE_UID_MS = 10000;

// True when the device's UID was heard from another announcer within DUPLICATE_UID_MS.
bool announced_twice(const HeardDevice& device);

struct InterfaceTally {
    std::size_t announcements = 0;
    std::size_t invalid = 0;
    std::size_t dropped = 0;  // announcements of a new UID heard here and refused: the table was full
};

struct Hearing {
    std::vector<HeardDevice> devices;     // one per UID, in the order first heard
    std::vector<InterfaceTally> tallies;  // one per listened interface
    std::uint64_t datagrams = 0;          // valid announcements merged so far
    std::uint32_t elapsed_ms = 0;
    std::size_t max_devices = MAX_DEVICES;
    std::uint64_t dropped = 0;  // announcements of a new UID refused because `devices` was full
    // The UIDs the latest valid datagram named, so that a listener needs not walk every device.
    std::vector<std::uint64_t> latest;
    // Where each UID sits in `devices`; kept by hear_device and forget_devices. Code that
    // fills `devices` by hand (tests) may leave it empty: lookups fall back to a walk.
    std::unordered_map<std::uint64_t, std::size_t> places;
};

// True once each of the `interfaces` listened on has brought a valid
// announcement. An announcement carries its LAN's whole table, so only then
// is every device that could conflict with a change known.
bool every_interface_heard(const Hearing& hearing, std::size_t interfaces);

// Puts `device` in `hearing`, over its UID's earlier entry. A new UID when
// `devices` already holds max_devices is dropped and counted instead. Returns
// true when the device was taken.
bool hear_device(Hearing& hearing, const HeardDevice& device);

// Forgets the devices last heard more than `forget_ms` before `now_ms`,
// keeping the others in their order. Returns how many were forgotten.
std::size_t forget_devices(Hearing& hearing, std::uint32_t now_ms, std::uint32_t forget_ms);

// forget_devices for a listener, run at most once a FORGET_SWEEP_MS (it walks
// every device) since `swept_ms`, which it moves on.
constexpr std::uint32_t FORGET_SWEEP_MS = 1000;
void sweep_silent(Hearing& hearing, std::uint32_t forget_ms, std::uint32_t& swept_ms, std::uint32_t now_ms);

// What the operator reads once a table has dropped announcements:
// "table full: N announcements dropped (a flood?)"; empty when none were.
std::string dropped_text(std::uint64_t dropped);

// Judges one datagram of `size` bytes heard on interface `interface` with the
// core's announcement check, and merges all N of its records into `hearing`
// (not only the 64 that devip's table keeps): a UID heard again takes its
// latest address, mask and interface, stamped `now_ms` (hear_device: a full
// table drops new UIDs). Returns true for a valid announcement; anything
// else is counted as invalid. `source` is the address it came from.
bool merge_datagram(Hearing& hearing, std::size_t interface, const std::uint8_t* data, std::size_t size,
                    std::uint32_t now_ms = 0, const Ipv4Bytes& source = {});

// The name of the interface where `device` was heard; empty when `interfaces` lacks it.
std::string interface_name(const HeardDevice& device, const std::vector<LocalInterface>& interfaces);

// The interfaces' names joined by ", ".
std::string interface_names(const std::vector<LocalInterface>& interfaces);

// The device of `uid` in `hearing`, or nullptr.
const HeardDevice* find_device(const Hearing& hearing, std::uint64_t uid);

// Whether the listening may end early; asked after every valid announcement.
using HearingDone = std::function<bool(const Hearing&)>;

struct ListenSettings {
    std::uint16_t port = ANNOUNCE_PORT;
    std::uint32_t window_ms = 2000;
    std::size_t max_devices = MAX_DEVICES;
    std::uint32_t forget_ms = 0;  // 0: a device heard once stays for the whole window
};

// A question asked every `every_ms`, heard or not: true ends the listening
// (a stop signal, a vanished device).
struct ListenTick {
    std::uint32_t every_ms = 0;  // 0: never
    HearingDone stop;
};

// Listens on every interface of `interfaces` (sharing the port with other
// devipctl runs, never with a program that holds it alone) until the window
// ends or `done` or the tick says so, and fills `hearing` (its tallies one per interface). Returns
// LISTEN_OK, or LISTEN_CANNOT_BIND with nothing heard.
int listen_for_announcements(const std::vector<LocalInterface>& interfaces, const ListenSettings& settings,
                             const HearingDone& done, Hearing& hearing, std::string& error);

// The same, asking `tick` too.
int listen_for_announcements(const std::vector<LocalInterface>& interfaces, const ListenSettings& settings,
                             const HearingDone& done, const ListenTick& tick, Hearing& hearing,
                             std::string& error);

// The system's index of each of `interfaces`; those made by hand (tests)
// without one are looked up by address (0 when no interface holds it).
std::vector<unsigned> listening_indices(const std::vector<LocalInterface>& interfaces);

// Opens `socket` on `interface` (its system index `index`) and `port`,
// sharing the port with other devipctl runs. Returns the error, with
// `error` naming the interface and the port ("cannot listen on ...").
std::error_code open_listening_socket(asio::ip::udp::socket& socket, const LocalInterface& interface,
                                      unsigned index, std::uint16_t port, std::string& error);

constexpr int INTERFACES_OK = 0;
constexpr int INTERFACES_NONE = 1;     // the host has no usable IPv4 interface
constexpr int INTERFACES_UNKNOWN = 2;  // a name in `names` is not one of them

// The host's IPv4 interfaces with their masks, only those of `names` when it
// is not empty. Returns INTERFACES_OK, or one of the failures with `error` naming it.
int find_interfaces(const std::vector<std::string>& names, std::vector<LocalInterface>& interfaces,
                    std::string& error);

// The devices in listing order: by interface name, then by address.
std::vector<HeardDevice> sorted_devices(const Hearing& hearing,
                                        const std::vector<LocalInterface>& interfaces);

}  // namespace devip::ctl
