// watch --metrics: the textfile that the watcher's state makes, and how it
// replaces the one before it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ctl/core/metrics.hpp"
#include "ctl/core/watch.hpp"
#include "discovery/announcement.hpp"

namespace devip::ctl {
namespace {

constexpr Ipv4Bytes MASK{255, 254, 0, 0};
constexpr std::int64_t START_MS = 1714564800000;  // 2024-05-01T12:00:00Z

// Two present devices on one address (each a duplicate_ip), one vanished,
// counts on two interfaces, one of them with a name that needs quoting; a
// third device refused by the watcher's full table counts where it was heard.
TEST(CtlMetrics, TheWatchersStateAsText) {
    const std::vector<LocalInterface> interfaces = {{"eth1", "198.18.0.1", MASK},
                                                    {"lan\"b\\", "203.0.113.1", {}}};
    WatchState state;
    state.host = {{{198, 18, 0, 1}, MASK, "eth1", true}};
    state.max_devices = 2;
    Hearing hearing;
    std::vector<WatchEvent> events;
    const auto datagram = build_announcement(
        {make_device_record(0xa1, {198, 18, 0, 11}, MASK), make_device_record(0xa2, {198, 18, 0, 11}, MASK)});
    ASSERT_TRUE(merge_datagram(hearing, 0, datagram.data(), datagram.size()));
    observe(state, hearing, 1250, events);
    const auto third = build_announcement({make_device_record(0xa3, {203, 0, 113, 7}, MASK)});
    ASSERT_TRUE(merge_datagram(hearing, 1, third.data(), third.size()));
    observe(state, hearing, 1300, events);
    std::map<std::uint64_t, WatchState::Known> gone;
    gone[0xb7] = {HeardDevice{0xb7, {203, 0, 113, 9}, {255, 255, 255, 0}, 1}, 40};

    const MetricsSnapshot snapshot =
        watch_metrics(state, gone, {{12, 0, 4}, {3, 2, 1}}, interfaces, START_MS);
    EXPECT_EQ(
        metrics_text(snapshot),
        "# HELP devip_devices Devices announcing now.\n"
        "# TYPE devip_devices gauge\n"
        "devip_devices 2\n"
        "# HELP devip_device_info One series per device announcing now, with its settings.\n"
        "# TYPE devip_device_info gauge\n"
        "devip_device_info{uid=\"a1\",ip=\"198.18.0.11\",mask=\"255.254.0.0\",interface=\"eth1\"} 1\n"
        "devip_device_info{uid=\"a2\",ip=\"198.18.0.11\",mask=\"255.254.0.0\",interface=\"eth1\"} 1\n"
        "# HELP devip_device_last_seen_timestamp_seconds When each device was last heard, vanished ones "
        "included.\n"
        "# TYPE devip_device_last_seen_timestamp_seconds gauge\n"
        "devip_device_last_seen_timestamp_seconds{uid=\"a1\"} 1714564801.250\n"
        "devip_device_last_seen_timestamp_seconds{uid=\"a2\"} 1714564801.250\n"
        "devip_device_last_seen_timestamp_seconds{uid=\"b7\"} 1714564800.040\n"
        "# HELP devip_device_conflict One series per conflict of a device announcing now.\n"
        "# TYPE devip_device_conflict gauge\n"
        "devip_device_conflict{uid=\"a1\",ip=\"198.18.0.11\",conflict=\"duplicate_ip\"} 1\n"
        "devip_device_conflict{uid=\"a2\",ip=\"198.18.0.11\",conflict=\"duplicate_ip\"} 1\n"
        "# HELP devip_announcements_total Valid announcements heard, per interface.\n"
        "# TYPE devip_announcements_total counter\n"
        "devip_announcements_total{interface=\"eth1\"} 12\n"
        "devip_announcements_total{interface=\"lan\\\"b\\\\\"} 3\n"
        "# HELP devip_announcements_invalid_total Datagrams on the announcement port that were no valid "
        "announcement, per interface.\n"
        "# TYPE devip_announcements_invalid_total counter\n"
        "devip_announcements_invalid_total{interface=\"eth1\"} 0\n"
        "devip_announcements_invalid_total{interface=\"lan\\\"b\\\\\"} 2\n"
        "# HELP devip_announcements_dropped_total Announcements of new devices dropped because the table "
        "was full, per interface.\n"
        "# TYPE devip_announcements_dropped_total counter\n"
        "devip_announcements_dropped_total{interface=\"eth1\"} 4\n"
        "devip_announcements_dropped_total{interface=\"lan\\\"b\\\\\"} 2\n");
}

// Nothing heard yet: every family is there, with its counters at 0 per interface.
TEST(CtlMetrics, BeforeAnythingIsHeard) {
    const std::string text =
        metrics_text(watch_metrics({}, {}, {}, {{"eth1", "198.18.0.1", MASK}}, START_MS));
    EXPECT_NE(text.find("\ndevip_devices 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\ndevip_announcements_total{interface=\"eth1\"} 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("devip_device_info{"), std::string::npos) << text;
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The new version replaces the old whole and leaves no temporary file; a
// folder that does not exist is an error that names the file.
TEST(CtlMetrics, TheFileIsReplacedWhole) {
    const auto folder =
        std::filesystem::temp_directory_path() /
        ("devip-metrics-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "devip.prom").generic_string();
    std::string error;
    ASSERT_EQ(write_metrics_file(path, "first 1\n", error), 0) << error;
    ASSERT_EQ(write_metrics_file(path, "second 2\n", error), 0) << error;
    EXPECT_EQ(read_all(path), "second 2\n");
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);

    EXPECT_EQ(write_metrics_file((folder / "none" / "devip.prom").generic_string(), "x 1\n", error), 1);
    EXPECT_NE(error.find("none/devip.prom.tmp"), std::string::npos) << error;
    std::filesystem::remove_all(folder);
}

// A quiet fleet's file is written again every `every_ms`, so that its age
// tells that watch runs; a change is written at the next tick; both across
// the 2^32 ms of 49.7 days. Each write gives the file a number of its own.
TEST(CtlMetrics, AQuietFileIsRewrittenAtItsInterval) {
    constexpr std::uint64_t WRAP_MS = std::uint64_t{1} << 32;
    const auto folder =
        std::filesystem::temp_directory_path() /
        ("devip-metrics-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "devip.prom").generic_string();
    int written = 0;
    const auto text = [&written] { return "devip_writes " + std::to_string(++written) + "\n"; };
    MetricsSchedule schedule;
    schedule.every_ms = 250;
    std::string error;
    const struct {
        std::uint64_t now_ms;
        bool changed;  // an event since the last tick
        int writes;    // the file's number after this tick
    } ticks[] = {
        {0, false, 1},  // the first tick writes at once
        {100, false, 1},
        {249, false, 1},
        {250, false, 2},
        {260, true, 3},  // a change does not wait
        {509, false, 3},
        {510, false, 4},
        {WRAP_MS - 100, false, 5},
        {WRAP_MS + 149, false, 5},
        {WRAP_MS + 150, false, 6},
    };
    for (const auto& tick : ticks) {
        schedule.changed = schedule.changed || tick.changed;
        ASSERT_EQ(write_metrics_when_due(schedule, tick.now_ms, path, text, error), 0) << error;
        EXPECT_EQ(read_all(path), "devip_writes " + std::to_string(tick.writes) + "\n")
            << "at " << tick.now_ms;
    }
    EXPECT_EQ(METRICS_EVERY_MS, 10000U);
    EXPECT_EQ(WatchRequest{}.metrics_every_ms, METRICS_EVERY_MS);

    // A file that cannot be written is said, and tried again only after the interval.
    const std::string none = (folder / "none" / "devip.prom").generic_string();
    MetricsSchedule failing;
    failing.every_ms = 250;
    EXPECT_EQ(write_metrics_when_due(failing, 0, none, text, error), 1);
    EXPECT_EQ(write_metrics_when_due(failing, 100, none, text, error), 0);
    EXPECT_EQ(write_metrics_when_due(failing, 250, none, text, error), 1);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace devip::ctl
