/*
 * Turns a snapshot of devices and interfaces into Prometheus text and puts such text on disk when
 * a schedule says so. write_metrics_when_due decides, calls its `text` callback only when a write
 * is due, and hands the result to write_metrics_file, which replaces the target by a rename.
 * metrics_text touches no file and keeps no state, so it can serve as that callback. What lasts
 * between calls is the caller's MetricsSchedule.
 */
#include "ctl/core/metrics.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/ipv4_text.hpp"
#include "discovery/device_table.hpp"

namespace devip::ctl {

namespace {

// A label value as the text format quotes it: backslash, quote and newline escaped.
std::string label_value(const std::string& value) {
    std::string quoted = "\"";
    for (const char c : value) {
        // The backslash needs escaping as much as the quote: a value ending in one would otherwise
        // escape its own closing quote.
        if (c == '\\' || c == '"') {
            quoted += '\\';
            quoted += c;
        } else if (c == '\n') {
            quoted += "\\n";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// The format wants a family's samples in one group under its header, which is why metrics_text
// walks the devices again for each family. The header is written even when no sample follows.
void family(std::ostringstream& out, const char* name, const char* type, const char* help) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

// Seconds since the epoch with their milliseconds, as Prometheus's timestamps are given.
std::string unix_seconds(std::int64_t ms) {
    char text[32];
    // The zero padding keeps the fraction right: 1700000000042 gives 1700000000.042, where a plain
    // %lld would give .42, which is 420 ms. `ms` must not be negative, since the remainder would
    // carry a sign of its own.
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    return text;
}

std::string uid_label(const MetricsDevice& each) { return "uid=" + label_value(uid_text(each.device.uid)); }

}  // namespace

std::string metrics_text(const MetricsSnapshot& snapshot) {
    std::ostringstream out;
    // Counted in a pass of its own, because the total is written before the first device's series.
    std::size_t present = 0;
    for (const auto& each : snapshot.devices) {
        present += each.present ? 1 : 0;
    }
    family(out, "devip_devices", "gauge", "Devices announcing now.");
    out << "devip_devices " << present << '\n';
    family(out, "devip_device_info", "gauge", "One series per device announcing now, with its settings.");
    for (const auto& each : snapshot.devices) {
        if (each.present) {
            out << "devip_device_info{" << uid_label(each)
                << ",ip=" << label_value(format_ipv4(each.device.address))
                << ",mask=" << label_value(format_ipv4(each.device.mask))
                << ",interface=" << label_value(each.interface) << "} 1\n";
        }
    }
    family(out, "devip_device_last_seen_timestamp_seconds", "gauge",
           "When each device was last heard, vanished ones included.");
    for (const auto& each : snapshot.devices) {
        out << "devip_device_last_seen_timestamp_seconds{" << uid_label(each) << "} "
            << unix_seconds(each.seen_unix_ms) << '\n';
    }
    family(out, "devip_device_conflict", "gauge", "One series per conflict of a device announcing now.");
    for (const auto& each : snapshot.devices) {
        if (!each.present) {
            continue;
        }
        // A device with two conflicts gives two series that differ in their conflict label alone,
        // so a conflict listed twice would repeat a series.
        for (const Conflict conflict : each.conflicts) {
            out << "devip_device_conflict{" << uid_label(each)
                << ",ip=" << label_value(format_ipv4(each.device.address))
                << ",conflict=" << label_value(conflict_name(conflict)) << "} 1\n";
        }
    }
    family(out, "devip_announcements_total", "counter", "Valid announcements heard, per interface.");
    for (const auto& lan : snapshot.lans) {
        out << "devip_announcements_total{interface=" << label_value(lan.interface) << "} "
            << lan.announcements << '\n';
    }
    family(out, "devip_announcements_invalid_total", "counter",
           "Datagrams on the announcement port that were no valid announcement, per interface.");
    for (const auto& lan : snapshot.lans) {
        out << "devip_announcements_invalid_total{interface=" << label_value(lan.interface) << "} "
            << lan.invalid << '\n';
    }
    family(out, "devip_announcements_dropped_total", "counter",
           "Announcements of new devices dropped because the table was full, per interface.");
    for (const auto& lan : snapshot.lans) {
        out << "devip_announcements_dropped_total{interface=" << label_value(lan.interface) << "} "
            << lan.dropped << '\n';
    }
    return out.str();
}

int write_metrics_file(const std::string& path, const std::string& text, std::string& error) {
    // Beside the target, so that both lie on one file system and the rename can replace it in one
    // step. The name is fixed, so a path needs a single writer at a time.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (file) {
            file << text;
            // Pushes the buffered text out before the check below, so that a full disk shows up
            // there; a failure in the destructor would go unnoticed.
            file.flush();
        }
        if (!file) {
            error = "cannot write metrics file " + temporary + " (" + std::strerror(errno) + ")";
            std::remove(temporary.c_str());
            return 1;
        }
    }
    std::error_code failure;
    // The file is closed by now, its block having ended. The error_code overload reports a failure
    // instead of throwing.
    std::filesystem::rename(temporary, path, failure);
    if (failure) {
        error = "cannot rename " + temporary + " to " + path + " (" + failure.message() + ")";
        std::remove(temporary.c_str());
        return 1;
    }
    return 0;
}

int write_metrics_when_due(MetricsSchedule& schedule, std::uint64_t now_ms, const std::string& path,
                           const std::function<std::string()>& text, std::string& error) {
    // With every_ms 10000 and a write at 5000, a call at 14999 returns here and one at 15000
    // writes. The subtraction is unsigned: a `now_ms` before written_ms wraps to a huge difference
    // and counts as due.
    if (!schedule.changed && now_ms - schedule.written_ms < schedule.every_ms) {
        return 0;
    }
    // A failed write waits its interval too, so that a full disk is not retried on every tick.
    schedule.changed = false;
    schedule.written_ms = now_ms;
    return write_metrics_file(path, text(), error);
}

}  // namespace devip::ctl
