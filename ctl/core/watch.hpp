#pragma once

// `devipctl watch`: listens until stopped and prints an event when a device
// appears, changes its address or mask, or has not been heard for a while.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ctl/core/conflicts.hpp"
#include "ctl/core/listener.hpp"
#include "ctl/core/metrics.hpp"
#include "ctl/core/report.hpp"
#include "ctl/core/stop.hpp"
#include "ctl/core/vocabulary.hpp"

namespace devip::ctl {

struct WatchEvent;

// Given each event, with the UTC time of its line, in place of printing it (Python).
using WatchSink = std::function<void(const WatchEvent& event, const std::vector<LocalInterface>& interfaces,
                                     const std::string& time)>;

struct WatchRequest {
    std::vector<std::string> interfaces;  // empty: all of them
    bool json = false;
    std::uint32_t vanish_ms = VANISH_MS;
    std::uint32_t for_ms = 0;  // 0: until SIGINT or SIGTERM
    std::size_t max_devices = MAX_DEVICES;
    std::uint32_t forget_ms = FORGET_MS;                // the listener's table; vanish_ms is the events'
    StopCheck stop;                                     // empty: the process's stop signals
    WatchSink event;                                    // empty: printed
    std::string metrics_path;                           // a Prometheus textfile kept up to date; empty: none
    std::uint32_t metrics_every_ms = METRICS_EVERY_MS;  // its rewrites while nothing changes
};

// How often watch repeats that its table is full while announcements are still dropped.
constexpr std::uint32_t DROPPED_NOTICE_MS = 10000;

enum class WatchKind { appeared, changed, vanished };

struct WatchEvent {
    WatchKind kind = WatchKind::appeared;
    HeardDevice device;
    bool has_previous = false;  // changed: the settings before
    HeardDevice previous;
    std::vector<Conflict>
        conflicts;               // appeared, changed: among the known devices and the host; vanished: none
    std::uint64_t dropped = 0;   // announcements the full tables had dropped by then
    std::uint64_t heard_ms = 0;  // vanished: when it was last heard, ms since the start
};

// What the watcher knows of each device: as last heard, and when (ms since the start).
struct WatchState {
    struct Known {
        HeardDevice device;
        std::uint64_t heard_ms = 0;  // 64 bits: a watch outlives 49.7 days
    };
    std::map<std::uint64_t, Known> devices;
    std::vector<HostAddress> host;  // this PC's addresses, for the events' conflicts
    std::size_t max_devices = MAX_DEVICES;
    std::uint64_t dropped = 0;              // new devices not taken because `devices` was full
    std::vector<std::uint64_t> dropped_on;  // the same, by the interface they were heard on
};

// Takes the devices of the hearing's latest datagram: a device not known (or
// vanished) appears, unless max_devices are known (then it is counted as
// dropped); one announcing another address or mask has changed; each event
// with its device's conflicts among the devices known then.
void observe(WatchState& state, const Hearing& hearing, std::uint64_t now_ms,
             std::vector<WatchEvent>& events);

// Forgets the devices not heard for more than `vanish_ms`, each as a vanished event.
void expire(WatchState& state, std::uint64_t now_ms, std::uint32_t vanish_ms,
            std::vector<WatchEvent>& events);

// What `state` and the vanished devices of `gone` make of the metrics file:
// `start_unix_ms` is the wall clock at ms 0, `tallies` the interfaces' counts so far.
MetricsSnapshot watch_metrics(const WatchState& state, const std::map<std::uint64_t, WatchState::Known>& gone,
                              const std::vector<InterfaceTally>& tallies,
                              const std::vector<LocalInterface>& interfaces, std::int64_t start_unix_ms);

// An event's facts, for its JSON line and its text line.
Description describe_event(const WatchEvent& event, const std::vector<LocalInterface>& interfaces,
                           const std::string& time);

// An event's JSON line: event, uid, ip, mask, interface, previous, time, conflicts, dropped.
nlohmann::ordered_json watch_json(const WatchEvent& event, const std::vector<LocalInterface>& interfaces,
                                  const std::string& time);

// An event in one line: "TIME changed UID A/M -> B/N on eth1", and "  ! duplicate_ip" after a conflict.
std::string watch_text(const WatchEvent& event, const std::vector<LocalInterface>& interfaces,
                       const std::string& time);

// Watches until --for ends or a stop signal. Returns EXIT_OK, or the status of an unusable interface or port.
int run_watch(const WatchRequest& request, std::ostream& out, std::ostream& err);

}  // namespace devip::ctl
