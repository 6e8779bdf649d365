// devip-bench-report: turns what bench/run.sh gathered into the figures of
// the benchmark, with their goals, printed as a table and written as JSON.
//
//   devip-bench-report --out FILE [--frames FILE] [--lab FILE | --lab-skipped WHY]
//                      [--condition KEY=VALUE]...
//
// --frames is devip-bench-frames' JSON; --lab holds the JSON lines of
// devip-bench-lab. Every figure is the median over the runs, with the lowest
// and highest run beside it. A missed goal is reported, never an error:
// exit status 0, 1 when an input cannot be read or the output not written.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// Divisor of the scan window ratio: a scan of 2040 ms gives 2040 / 2000 = 1.02, which still meets
// the at_most goal of 1.02. The figure's label spells out 2000 ms as text, so a change here needs
// the label changed too.
constexpr double ANNOUNCE_WAIT_MS = 2000.0;
constexpr double EXCHANGE_PAUSES_MS = 2.0;  // the 1 ms pause that ends each side's receive phase
// Multiplied by the measured round trip to get the network part of the floor. The label of the
// floor figure repeats the 4 as plain text.
constexpr int FLOOR_ROUND_TRIPS = 4;
constexpr double MISSED_ANNOUNCEMENT_MS = 1000.0;  // a tail this long means a listener missed its datagram

// The two real goals differ only when the median equals the limit: at_most accepts it, below does
// not.
enum class Goal { none, at_most, below };

// One row of the table and one object in the JSON. An empty `runs` is a valid state, meaning
// nothing usable was measured, and both writers handle it. `limit` has no meaning while `goal` is
// none.
struct Figure {
    std::string id;
    std::string label;
    std::string unit;
    std::vector<double> runs;
    Goal goal = Goal::none;
    double limit = 0.0;
    std::string note;  // runs left out, and why
};

// Leaves `runs` and `note` empty for the caller to fill. Where it is an argument of try_emplace it
// runs for each input line, and its result is dropped when the key already exists.
Figure make_figure(std::string id, std::string label, std::string unit, Goal goal = Goal::none,
                   double limit = 0.0) {
    Figure figure;
    figure.id = std::move(id);
    figure.label = std::move(label);
    figure.unit = std::move(unit);
    figure.goal = goal;
    figure.limit = limit;
    return figure;
}

// Takes the values by copy, so sorting leaves the caller's order of runs alone. The list must not
// be empty: with no values, `middle - 1` would index out of range, so callers test `runs` first.
// Runs of 3, 1, 2 give 2, and 1, 2, 3, 10 give (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Three outcomes: true, false, or no value when there is no goal or nothing to judge. The early
// return also keeps an empty list away from median(). Since the median is judged, one slow run
// among several does not miss the goal by itself.
std::optional<bool> goal_met(const Figure& figure) {
    if (figure.goal == Goal::none || figure.runs.empty()) {
        return std::nullopt;
    }
    const double value = median(figure.runs);
    return figure.goal == Goal::at_most ? value <= figure.limit : value < figure.limit;
}

std::string goal_text(const Figure& figure) {
    if (figure.goal == Goal::none) {
        return "";
    }
    char text[64];
    // %g drops trailing zeros, so a limit of 5.0 with unit ms reads "< 5 ms" and 1.02 without a
    // unit reads "<= 1.02". The unit goes in as an argument, which is why a "%" unit is harmless.
    std::snprintf(text, sizeof text, "%s %g%s%s", figure.goal == Goal::at_most ? "<=" : "<", figure.limit,
                  figure.unit.empty() ? "" : " ", figure.unit.c_str());
    return text;
}

// `runs` is written as a count; the single measurements do not reach the JSON. The ordered Json
// type keeps the keys in the order they are added here.
Json figure_json(const Figure& figure) {
    Json out = {
        {"id", figure.id}, {"figure", figure.label}, {"unit", figure.unit}, {"runs", figure.runs.size()}};
    if (figure.runs.empty()) {
        // With no runs the median is an explicit null and min and max are absent, so a reader must
        // not expect those two keys in each figure.
        out["median"] = nullptr;
    } else {
        out["median"] = median(figure.runs);
        out["min"] = *std::min_element(figure.runs.begin(), figure.runs.end());
        out["max"] = *std::max_element(figure.runs.begin(), figure.runs.end());
    }
    if (figure.goal != Goal::none) {
        out["goal"] = goal_text(figure);
        const auto met = goal_met(figure);
        // Null says that a goal exists but could not be judged, which differs from false, a missed
        // goal. A figure without a goal has neither key.
        out["met"] = met ? Json(*met) : Json(nullptr);
    }
    if (!figure.note.empty()) {
        out["note"] = figure.note;
    }
    return out;
}

std::string number_text(double value) {
    char text[32];
    const double size = std::abs(value);
    std::snprintf(text, sizeof text,
                  size >= 100  ? "%.0f"
                  : size >= 10 ? "%.1f"
                  : size >= 1  ? "%.3f"
                               : "%.4f",
                  value);
    return text;
}

// The header and both kinds of row repeat the same column widths, and all three format strings
// must change together to stay aligned. The widths are minimums: a label over 70 characters pushes
// the rest of its row to the right instead of being cut.
void print_figures(const std::vector<Figure>& figures) {
    std::printf("%-70s %10s %-5s %-22s %-10s %s\n", "figure", "median", "unit", "runs: min..max", "goal",
                "met");
    for (const auto& figure : figures) {
        if (figure.runs.empty()) {
            // A row without runs is still printed, so a measurement that yielded nothing stays
            // visible. It shows "n/a" if it had a goal, and calls neither median() nor
            // number_text().
            std::printf("%-70s %10s %-5s %-22s %-10s %s\n", figure.label.c_str(), "-", figure.unit.c_str(),
                        "0 runs", goal_text(figure).c_str(), figure.goal == Goal::none ? "" : "n/a");
        } else {
            // Dereferencing both iterators below is valid because this branch has at least one
            // run.
            const auto [low, high] = std::minmax_element(figure.runs.begin(), figure.runs.end());
            const std::string spread =
                std::to_string(figure.runs.size()) + ": " + number_text(*low) + ".." + number_text(*high);
            const auto met = goal_met(figure);
            std::printf("%-70s %10s %-5s %-22s %-10s %s\n", figure.label.c_str(),
                        number_text(median(figure.runs)).c_str(), figure.unit.c_str(), spread.c_str(),
                        goal_text(figure).c_str(), met ? (*met ? "yes" : "NO") : "");
        }
        if (!figure.note.empty()) {
            std::printf("    (%s)\n", figure.note.c_str());
        }
    }
}

// Appends the usable lines to `lines` and fails only when the file cannot be opened. What it lets
// through is an object with a "kind", which of_kind() relies on; other fields are not checked
// here, and a missing one throws later in the add_ functions.
int read_lines(const std::string& path, std::vector<Json>& lines) {
    std::ifstream in(path);
    if (!in) {
        std::cerr << "devip-bench-report: cannot read " << path << "\n";
        return 1;
    }
    std::string text;
    while (std::getline(in, text)) {
        if (text.empty()) {
            continue;
        }
        // The false turns exceptions off, so broken text comes back as a discarded value. One
        // damaged line then costs a message on stderr and not the whole report.
        Json line = Json::parse(text, nullptr, false);
        if (line.is_discarded() || !line.is_object() || !line.contains("kind")) {
            std::cerr << "devip-bench-report: ignored a line of " << path << ": " << text << "\n";
            continue;
        }
        lines.push_back(std::move(line));
    }
    return 0;
}

// Returns copies in input order. The lookup of "kind" would throw on a line without it, so the
// list has to come from read_lines().
std::vector<Json> of_kind(const std::vector<Json>& lines, const std::string& kind) {
    std::vector<Json> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const Json& line) { return line.at("kind") == kind; });
    return found;
}

std::string interfaces_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " interface" : " interfaces");
}

// Wall time against the window, and CPU share, of scans with one silent interface.
void add_silent_scans(const std::vector<Json>& lines, std::vector<Figure>& figures) {
    // Keyed by the number of interfaces, so the rows come out in ascending count whatever the
    // order of the input lines.
    std::map<std::size_t, Figure> windows;
    std::map<std::size_t, Figure> shares;
    std::map<std::size_t, Figure> cpus;
    for (const auto& scan : of_kind(lines, "scan")) {
        if (scan.at("mode") != "one_silent") {
            continue;
        }
        const auto count = scan.at("interfaces").get<std::size_t>();
        const std::string suffix = std::to_string(count);
        // The listeners run in parallel: however many interfaces, a scan costs one window.
        const Goal window_goal = count == 16 ? Goal::at_most : Goal::none;
        // The first scan with a given count creates the figure; later ones get the existing one
        // back and add their run to it. The limit of 1.02 is passed for other counts too, but only
        // 16 interfaces has a goal that uses it.
        Figure& window = windows
                             .try_emplace(count, make_figure("scan_window_ratio_" + suffix,
                                                             "scan wall / 2000 ms window, " +
                                                                 interfaces_text(count) + ", 1 silent",
                                                             "", window_goal, 1.02))
                             .first->second;
        Figure& share =
            shares
                .try_emplace(count, make_figure("scan_cpu_share_" + suffix,
                                                "CPU share of that scan, " + interfaces_text(count), "%",
                                                Goal::below, 1.0))
                .first->second;
        Figure& cpu = cpus.try_emplace(count, make_figure("scan_cpu_ms_one_silent_" + suffix,
                                                          "  CPU time of that scan", "ms"))
                          .first->second;
        // A scan of 2020 ms wall and 10.1 ms CPU adds 2020 / 2000 = 1.01 to the window ratio and
        // 100 * 10.1 / 2020 = 0.5 % to the share.
        const double wall = scan.at("wall_ms").get<double>();
        window.runs.push_back(wall / ANNOUNCE_WAIT_MS);
        cpu.runs.push_back(scan.at("cpu_ms").get<double>());
        share.runs.push_back(100.0 * scan.at("cpu_ms").get<double>() / wall);
    }
    for (auto& [count, window] : windows) {
        figures.push_back(window);
    }
    // The CPU time beside the share: when it is the same as that of a scan
    // that ends early, it is set-up, not waiting.
    for (auto& [count, share] : shares) {
        figures.push_back(share);
        // The lookup finds an existing entry, since the loop above fills `cpus` and `shares` for
        // the same counts.
        figures.push_back(cpus[count]);
    }
}

// From the last announcement's send to the scan's return, every interface
// announcing: all at the same moment, or one after another.
void add_scan_tails(const std::vector<Json>& lines, const std::string& mode, const std::string& how,
                    Goal goal, std::vector<Figure>& figures) {
    // Announcements and scans are separate input lines joined by their tag, so all send times are
    // collected before the first scan is looked at.
    std::map<std::string, std::vector<std::int64_t>> sent_by_tag;
    for (const auto& announce : of_kind(lines, "announce")) {
        sent_by_tag[announce.at("tag").get<std::string>()].push_back(
            announce.at("sent_ns").get<std::int64_t>());
    }
    std::map<std::size_t, Figure> by_count;
    std::map<std::size_t, Figure> cpu_by_count;
    std::map<std::size_t, int> missed;
    for (const auto& scan : of_kind(lines, "scan")) {
        if (scan.at("mode") != mode) {
            continue;
        }
        const auto count = scan.at("interfaces").get<std::size_t>();
        // Created before the run is checked, so a count whose runs are all left out still gets a
        // row, with 0 runs and the note that explains it.
        Figure& tail =
            by_count
                .try_emplace(
                    count, make_figure("scan_tail_ms_" + mode + "_" + std::to_string(count),
                                       "last announcement to scan end, " + interfaces_text(count) + how, "ms",
                                       goal, 5.0))
                .first->second;
        // A tag without announcements yields an empty list here. The -1 below then marks the run
        // as unusable, and max_element is not dereferenced on an empty range. The subtraction is
        // done on 64-bit integers before the conversion, because a double cannot hold large
        // nanosecond counts exactly. With an end of 5003200000 ns and a last send of 5000000000 ns
        // the tail is 3.2 ms.
        const auto& sent = sent_by_tag[scan.at("tag").get<std::string>()];
        const double ms = sent.empty() ? -1.0
                                       : static_cast<double>(scan.at("end_ns").get<std::int64_t>() -
                                                             *std::max_element(sent.begin(), sent.end())) /
                                             1e6;
        // A run counts only if there was one announcement per interface, the last was sent no
        // later than the scan's end, and the tail is under 1000 ms. Otherwise the scan sat out its
        // wait for a datagram that it did not get, and that time would distort the median.
        if (sent.size() != count || ms < 0 || ms >= MISSED_ANNOUNCEMENT_MS) {
            ++missed[count];
            continue;
        }
        tail.runs.push_back(ms);
        // This entry is made only for an accepted run, so a count can have a tail figure and no
        // CPU figure. That is why the loop below uses find() for it.
        cpu_by_count
            .try_emplace(count, make_figure("scan_cpu_ms_" + mode + "_" + std::to_string(count),
                                            "  CPU time of that scan, setup included", "ms"))
            .first->second.runs.push_back(scan.at("cpu_ms").get<double>());
    }
    for (auto& [count, tail] : by_count) {
        if (missed[count] > 0) {
            tail.note =
                std::to_string(missed[count]) +
                " run(s) left out: an announcement went out before its listener was bound, or not at all";
        }
        figures.push_back(tail);
        if (const auto cpu = cpu_by_count.find(count); cpu != cpu_by_count.end()) {
            figures.push_back(cpu->second);
        }
    }
}

// set_device_ip against the floor of the ping-pong timed just before it, in
// the same process; with devip's own CPU time and the 1 ms pause as this
// machine sleeps it, which tell where the time over the floor goes.
void add_commands(const std::vector<Json>& lines, const std::string& kind, const std::string& device,
                  std::vector<Figure>& figures) {
    // `kind` serves both as the filter on the input lines and as the prefix of the ids, so the two
    // callers get distinct ids from the same code.
    Figure wall = make_figure(kind + "_wall_ms", "set_device_ip wall, " + device, "ms");
    Figure rtt = make_figure(kind + "_rtt_us", "  bare UDP round trip, same veth (broadcast)", "us");
    Figure floor = make_figure(kind + "_floor_ms", "  floor: 4 round trips + 2 x 1 ms pause", "ms");
    Figure ratio = make_figure(kind + "_ratio", "  set_device_ip wall / floor", "", Goal::below, 1.5);
    Figure cpu = make_figure(kind + "_cpu_ms", "  devip CPU time in set_device_ip", "ms");
    Figure pause = make_figure(kind + "_pause_ms", "  a 1 ms pause as this machine sleeps it", "ms");
    Figure slept_ratio = make_figure(kind + "_ratio_slept", "  wall / floor with the pauses as slept", "");
    int failed = 0;
    for (const auto& command : of_kind(lines, kind)) {
        // A missing "rtt_rounds" counts as 0. Without an answered round trip there is no floor to
        // compare with, so the run is dropped from all seven figures, not just from the ratio.
        if (command.at("result") != 0 || command.value("rtt_rounds", 0) == 0) {
            ++failed;
            continue;
        }
        const double rtt_us = command.at("rtt_us").get<double>();
        // With a round trip of 50 us the four trips take 0.2 ms and the floor is 2.2 ms. A wall
        // time of 2.64 ms then gives a ratio of 1.2, within the goal of below 1.5.
        const double round_trips_ms = FLOOR_ROUND_TRIPS * rtt_us / 1000.0;
        const double floor_ms = round_trips_ms + EXCHANGE_PAUSES_MS;
        const double wall_ms = command.at("wall_ms").get<double>();
        const double pause_ms = command.at("pause_ms").get<double>();
        wall.runs.push_back(wall_ms);
        rtt.runs.push_back(rtt_us);
        floor.runs.push_back(floor_ms);
        ratio.runs.push_back(wall_ms / floor_ms);
        cpu.runs.push_back(command.at("cpu_ms").get<double>());
        pause.runs.push_back(pause_ms);
        // Here the constant acts as the number of pauses, which works because each is nominally 1
        // ms. If a pause really took 1.1 ms, the example above becomes 2.64 / (0.2 + 2 * 1.1) =
        // 1.1, so part of the excess was the sleep and not devip.
        slept_ratio.runs.push_back(wall_ms / (round_trips_ms + EXCHANGE_PAUSES_MS * pause_ms));
    }
    if (failed > 0) {
        // The note goes on the ratio because that row carries the goal, though the other six
        // figures lack the same runs.
        ratio.note =
            std::to_string(failed) + " run(s) left out: the command failed or the ping-pong got no answer";
    }
    // The order matters for reading: the labels that start with two spaces are details of the wall
    // time row above them.
    figures.insert(figures.end(), {wall, rtt, floor, ratio, cpu, pause, slept_ratio});
}

// Measures the failure path, so the usual test is turned round: result 10076 is the wanted one,
// and a success is left out like any other result.
void add_reply_wait(const std::vector<Json>& lines, std::vector<Figure>& figures) {
    Figure wall = make_figure("reply_wait_wall_ms", "set_device_ip, device never replies (10076)", "ms");
    Figure share = make_figure("reply_wait_cpu_share", "CPU share of that command (12000 ms reply wait)", "%",
                               Goal::below, 1.0);
    int unexpected = 0;
    for (const auto& command : of_kind(lines, "reply_wait")) {
        if (command.at("result") != 10076) {
            ++unexpected;
            continue;
        }
        wall.runs.push_back(command.at("wall_ms").get<double>());
        // 60 ms of CPU time over a wall time of 12000 ms gives 0.5 %, which meets the goal of
        // below 1 %.
        share.runs.push_back(100.0 * command.at("cpu_ms").get<double>() /
                             command.at("wall_ms").get<double>());
    }
    if (unexpected > 0) {
        share.note = std::to_string(unexpected) + " run(s) left out: the result was not 10076";
    }
    figures.insert(figures.end(), {wall, share});
}

// Peak RSS and CPU share of whole devip sessions, by the lab's number of PC interfaces.
void add_sessions(const std::vector<Json>& lines, std::vector<Figure>& figures) {
    // A session's cost and its outcome arrive as two lines with the same tag. The transcripts are
    // indexed first so that their order in the file does not matter; if a tag repeats, the last
    // transcript wins.
    std::map<std::string, Json> transcripts;
    for (const auto& transcript : of_kind(lines, "session_transcript")) {
        transcripts[transcript.at("tag").get<std::string>()] = transcript;
    }
    std::map<std::size_t, Figure> peaks;
    std::map<std::size_t, Figure> shares;
    std::map<std::size_t, int> failed;
    for (const auto& session : of_kind(lines, "session")) {
        // Without its transcript the number of interfaces is unknown, so there is no figure to add
        // the session to or to count it against. It is passed over without a note.
        const auto found = transcripts.find(session.at("tag").get<std::string>());
        if (found == transcripts.end()) {
            continue;
        }
        const Json& transcript = found->second;
        const auto count = transcript.at("interfaces").get<std::size_t>();
        const std::string what = interfaces_text(count) + ", " +
                                 std::to_string(transcript.at("orders").get<int>()) +
                                 (transcript.at("orders") == 1 ? " order" : " orders");
        // The interface count alone is the key, so the number of orders in the label is that of
        // the first session seen with this count.
        Figure& peak = peaks
                           .try_emplace(count, make_figure("peak_rss_mib_" + std::to_string(count),
                                                           "devip peak RSS, whole session, " + what, "MiB",
                                                           Goal::below, 8.0))
                           .first->second;
        Figure& share = shares
                            .try_emplace(count, make_figure("session_cpu_share_" + std::to_string(count),
                                                            "devip CPU share over that session", "%"))
                            .first->second;
        // Both halves must agree: the process ended with 0 and its transcript shows as many
        // successes as orders. A session that stopped early would look cheaper than it is.
        if (session.at("status") != 0 || transcript.at("successes") != transcript.at("orders")) {
            ++failed[count];
            continue;
        }
        // KiB to MiB: 6144 KiB is 6.0 MiB and meets the goal, while exactly 8192 KiB is 8.0 and
        // misses it.
        peak.runs.push_back(session.at("maxrss_kib").get<double>() / 1024.0);
        share.runs.push_back(100.0 * session.at("cpu_ms").get<double>() /
                             session.at("wall_ms").get<double>());
    }
    for (auto& [count, peak] : peaks) {
        if (failed[count] > 0) {
            peak.note = std::to_string(failed[count]) +
                        " session(s) left out: devip did not carry out every order and end with 0";
        }
        figures.push_back(peak);
        figures.push_back(shares[count]);
    }
}

// Prints the frame table and the lab's figures and adds them to `result`.
// Returns 0, or 1 when an input cannot be read; throws nlohmann's exceptions
// on an input that lacks a field.
int fill_report(const std::string& frames_path, const std::string& lab_path, const std::string& lab_skipped,
                Json& result) {
    // Set first so that the key is present, as null, even when no frame file was given.
    result["frames"] = nullptr;
    if (!frames_path.empty()) {
        std::ifstream in(frames_path);
        // The stream is not tested separately: a file that could not be opened has nothing to
        // parse and gives a discarded value too, so the check below covers both cases.
        const Json frames = Json::parse(in, nullptr, false);
        if (frames.is_discarded()) {
            std::cerr << "devip-bench-report: cannot read " << frames_path << "\n";
            return 1;
        }
        result["frames"] = frames;
        std::printf(
            "\nFrame code: median CPU time per byte, and its ratio to zlib's crc32 on the same bytes\n");
        std::printf("%-20s %7s %10s %14s %8s\n", "function", "bytes", "ns/byte", "zlib ns/byte", "ratio");
        // at() throws if a row lacks a field, and main() turns that into exit status 1. Rows
        // already printed stay on the terminal.
        for (const auto& row : frames.at("rows")) {
            std::printf("%-20s %7lld %10.3f %14.3f %8.2f\n", row.at("function").get<std::string>().c_str(),
                        row.at("bytes").get<long long>(), row.at("ns_per_byte").get<double>(),
                        row.at("zlib_crc32_ns_per_byte").get<double>(),
                        row.at("ratio_to_zlib").get<double>());
        }
    }

    // "ran" follows from whether --lab was given, not from what its file holds.
    result["lab"] = {{"ran", !lab_path.empty()}};
    if (lab_path.empty()) {
        // A reader of the JSON finds a reason here even when the caller gave none. If both options
        // are given, --lab wins and the reason is ignored.
        result["lab"]["skipped"] = lab_skipped.empty() ? "not asked for" : lab_skipped;
        std::printf("\nLab: skipped: %s\n", result["lab"]["skipped"].get<std::string>().c_str());
    } else {
        std::vector<Json> lines;
        if (read_lines(lab_path, lines) != 0) {
            return 1;
        }
        std::vector<Figure> figures;
        // The order of these calls is the order of the rows in the table and of the array in the
        // JSON.
        add_silent_scans(lines, figures);
        add_scan_tails(lines, "all_at_once", ", all at once", Goal::below, figures);
        // The plain-thread scans have no goal of their own; they show what tail remains without
        // devip, as a reference for the row before.
        add_scan_tails(lines, "bare_at_once", ", plain threads (floor)", Goal::none, figures);
        add_scan_tails(lines, "all_staggered", ", 10 ms apart", Goal::below, figures);
        add_commands(lines, "command", "prompt devip-sim device", figures);
        add_commands(lines, "command_bare", "bare engine as the device", figures);
        add_reply_wait(lines, figures);
        add_sessions(lines, figures);
        std::printf("\nLab: devip in a network namespace, devices behind veth pairs\n");
        print_figures(figures);
        result["lab"]["figures"] = Json::array();
        for (const auto& figure : figures) {
            result["lab"]["figures"].push_back(figure_json(figure));
        }
    }

    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"devip-bench-report: the benchmark's table and bench/results.json"};
    std::string out_path;
    std::string frames_path;
    std::string lab_path;
    std::string lab_skipped;
    std::vector<std::string> conditions;
    app.add_option("--out", out_path, "JSON file to write")->required();
    app.add_option("--frames", frames_path, "devip-bench-frames' JSON");
    app.add_option("--lab", lab_path, "devip-bench-lab's JSON lines");
    app.add_option("--lab-skipped", lab_skipped, "why the lab part did not run");
    app.add_option("--condition", conditions, "KEY=VALUE describing the run");
    // This macro returns from main() itself, for --help as well as for a bad or missing option, so
    // nothing below runs in those cases.
    CLI11_PARSE(app, argc, argv);

    Json result = {{"command", "make bench"}, {"conditions", Json::object()}};
    for (const auto& condition : conditions) {
        // Splits at the first equals sign, so "flags=a=b" becomes the key "flags" with the value
        // "a=b". A condition without one becomes a key with an empty value, because substr(0,
        // npos) takes the whole text. A repeated key keeps its last value.
        const auto equals = condition.find('=');
        result["conditions"][condition.substr(0, equals)] =
            equals == std::string::npos ? "" : condition.substr(equals + 1);
    }
    std::printf("devip benchmarks\n");
    // Printed from the JSON object and not from the options, so the terminal shows the same keys
    // and values that the file will hold.
    for (const auto& [key, value] : result["conditions"].items()) {
        std::printf("  %-14s %s\n", key.c_str(), value.get<std::string>().c_str());
    }

    // Covers both a missing field and one of the wrong type, since the library's exceptions share
    // this base class.
    try {
        if (fill_report(frames_path, lab_path, lab_skipped, result) != 0) {
            return 1;
        }
    } catch (const nlohmann::json::exception& error) {
        std::cerr << "devip-bench-report: a malformed input: " << error.what() << "\n";
        return 1;
    }

    // Opened only after the report is complete, because opening truncates the file: an unreadable
    // or malformed input leaves earlier results in place.
    std::ofstream out(out_path);
    out << result.dump(2) << "\n";
    // A failed open leaves the stream in an error state and the write above does nothing, so this
    // test catches that case as well.
    if (!out) {
        std::cerr << "devip-bench-report: cannot write " << out_path << "\n";
        return 1;
    }
    return 0;
}
