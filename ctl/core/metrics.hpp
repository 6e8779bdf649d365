#pragma once

// `devipctl watch --metrics FILE`: what the watcher knows as a Prometheus
// textfile, for node_exporter's textfile collector, which must never read a
// file half written: each version is written beside FILE, then renamed over it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ctl/core/conflicts.hpp"
#include "ctl/core/listener.hpp"

namespace devip::ctl {

// How often the file is written when nothing changes, so that its age tells whether watch still runs.
constexpr std::uint32_t METRICS_EVERY_MS = 10000;

struct MetricsDevice {
    HeardDevice device;
    std::string interface;
    bool present = true;              // false: vanished; only its last-seen time is written
    std::int64_t seen_unix_ms = 0;    // when it was last heard
    std::vector<Conflict> conflicts;  // present devices only
};

struct MetricsLan {
    std::string interface;
    std::uint64_t announcements = 0;  // valid ones
    std::uint64_t invalid = 0;
    std::uint64_t dropped = 0;  // announcements of new UIDs heard here that the full tables refused
};

struct MetricsSnapshot {
    std::vector<MetricsDevice> devices;  // in the order they are written
    std::vector<MetricsLan> lans;
};

// The snapshot in Prometheus's text format, every family with its HELP and TYPE.
std::string metrics_text(const MetricsSnapshot& snapshot);

// Writes `text` to `path` through a temporary file beside it, renamed over it.
// Returns 0, or 1 with `error` naming the file and the reason.
int write_metrics_file(const std::string& path, const std::string& text, std::string& error);

// When the file is written next: at once after a change, else every `every_ms`.
struct MetricsSchedule {
    std::uint32_t every_ms = METRICS_EVERY_MS;
    bool changed = true;  // something to say since the last write; the first write is due at once
    std::uint64_t written_ms = 0;
};

// Writes `text()` to `path` (write_metrics_file) when `schedule` is due at
// `now_ms`. Returns 0, written or not due, or 1 with `error` as write_metrics_file.
int write_metrics_when_due(MetricsSchedule& schedule, std::uint64_t now_ms, const std::string& path,
                           const std::function<std::string()>& text, std::string& error);

}  // namespace devip::ctl
