// devip-bench-frames: what crc32, build_data_frame and check_reply_frame cost
// per byte, each set against zlib's crc32 over the same number of bytes, so
// that the ratio holds on a busy machine where absolute times do not.
//
//   devip-bench-frames [--out FILE] [--benchmark_... flags]
//
// Prints one line per function and size; with --out, writes the same figures
// as JSON for the bench report. Exit status 0, 1 when devip's crc32 disagrees
// with zlib's (the comparison would then be meaningless), 2 on a bad command line.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/crc32.hpp"
#include "exchange/frame.hpp"

namespace {

// Whole frame sizes: the 41-byte order frame, and two larger ones that show the per-byte rate.
constexpr std::int64_t FRAME_SIZES[] = {41, 1024, 4096};
constexpr std::uint64_t SAMPLE_UID = 0xa1b2c3d400000001ULL;
// Has to stay at two or more: the library computes no median from a single run, and
// MedianCollector keeps nothing but medians. The summary also quotes this number.
constexpr int REPETITIONS = 5;
// Least time for one repetition. Four functions at three sizes, five times each, make 60
// repetitions, so a full run measures for about 3 s.
constexpr double MIN_SECONDS = 0.05;

// Seeding with the size makes the content repeatable, so devip's crc32 and zlib's are timed on
// equal bytes of equal length.
std::vector<std::uint8_t> sample_bytes(std::size_t size) {
    std::mt19937 random(static_cast<std::uint32_t>(size));  // the same bytes for every benchmark of a size
    // Draws unsigned values because the standard does not allow the distribution a character-sized
    // type such as std::uint8_t.
    std::uniform_int_distribution<unsigned> byte(0, 255);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(byte(random));
    }
    return bytes;
}

// zlib starts a new checksum from 0 and returns a uLong, which may be 64 bits wide, so the result
// is narrowed to compare with devip's 32-bit value.
std::uint32_t zlib_crc32(const std::vector<std::uint8_t>& bytes) {
    return static_cast<std::uint32_t>(::crc32(0UL, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Call it after the timed loop, when iterations() is the final count. MedianCollector does not
// read this rate; it works out its own from the CPU time.
void set_bytes(benchmark::State& state) { state.SetBytesProcessed(state.iterations() * state.range(0)); }

void bm_crc32_devip(benchmark::State& state) {
    const auto bytes = sample_bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Without DoNotOptimize the compiler could drop a call whose result nobody uses, and the
        // loop would time nothing.
        benchmark::DoNotOptimize(devip::crc32(bytes.data(), bytes.size()));
    }
    set_bytes(state);
}

void bm_crc32_zlib(benchmark::State& state) {
    const auto bytes = sample_bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(zlib_crc32(bytes));
    }
    set_bytes(state);
}

// The payload of a frame of range(0) bytes.
std::vector<std::uint8_t> sample_payload(const benchmark::State& state) {
    // The subtraction is unsigned, so a size below FRAME_OVERHEAD would wrap round to a huge one.
    // Keep each entry of FRAME_SIZES at or above it.
    return sample_bytes(static_cast<std::size_t>(state.range(0)) - devip::FRAME_OVERHEAD);
}

// The payload is made before the loop and so is not timed. The cost is later divided by the whole
// frame size, not by the payload's.
void bm_build_data_frame(benchmark::State& state) {
    const auto payload = sample_payload(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(devip::build_data_frame(SAMPLE_UID, payload));
    }
    set_bytes(state);
}

void bm_check_reply_frame(benchmark::State& state) {
    const auto frame = devip::build_data_frame(SAMPLE_UID, sample_payload(state));
    std::uint32_t length = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(devip::check_reply_frame(frame, SAMPLE_UID, length));
    }
    // Checked once more outside the timed loop, so that the test adds nothing to the figures. A
    // frame that is refused might be refused early, and its time would say nothing about the full
    // check.
    if (devip::check_reply_frame(frame, SAMPLE_UID, length) != 0) {
        state.SkipWithError("the sample frame does not pass check_reply_frame");
    }
    set_bytes(state);
}

// The names are also the keys by which summarise looks the medians up, so a name changed here must
// change there too.
void register_all() {
    const std::pair<const char*, void (*)(benchmark::State&)> benchmarks[] = {
        {"crc32/zlib", bm_crc32_zlib},
        {"crc32/devip", bm_crc32_devip},
        {"build_data_frame", bm_build_data_frame},
        {"check_reply_frame", bm_check_reply_frame},
    };
    for (const auto& [name, function] : benchmarks) {
        // The variable may share the namespace's name because lookup before :: ignores variables.
        // The library owns the object.
        auto* benchmark = benchmark::RegisterBenchmark(name, function);
        for (const auto size : FRAME_SIZES) {
            benchmark->Arg(size);
        }
        // Values set here take precedence over the library's command-line flags, so the
        // repetitions named in the summary are the ones that ran.
        benchmark->Repetitions(REPETITIONS)->ReportAggregatesOnly(true)->MinTime(MIN_SECONDS);
    }
}

// Keeps the median CPU time per byte of every benchmark and size. CPU time,
// not wall time: another process taking the core does not count against us.
class MedianCollector : public benchmark::BenchmarkReporter {
public:
    // Function name, then frame size, to median. The inner map is sorted, so rows come out by
    // ascending size.
    std::map<std::string, std::map<std::int64_t, double>> ns_per_byte;
    std::vector<std::string> errors;

    // Returning false would make the library stop before the first benchmark.
    bool ReportContext(const Context&) override { return true; }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) {
                errors.push_back(run.benchmark_name() + ": " + run.error_message);
                continue;
            }
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") {
                continue;
            }
            // For "crc32/zlib/41" the library keeps function_name "crc32/zlib" and args "41"
            // apart, so the slash inside the name does no harm.
            const std::int64_t bytes = std::stoll(run.run_name.args);
            // The adjusted time is per iteration and in the run's own unit. A median of 82 ns on
            // 41 bytes is stored as 2.0 ns per byte.
            const double ns = run.GetAdjustedCPUTime() * time_unit_ns(run.time_unit);
            ns_per_byte[run.run_name.function_name][bytes] = ns / static_cast<double>(bytes);
        }
    }

private:
    static double time_unit_ns(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kSecond:
                return 1e9;
            case benchmark::kMillisecond:
                return 1e6;
            case benchmark::kMicrosecond:
                return 1e3;
            default:
                return 1.0;
        }
    }
};

// Returns 0 when devip's crc32 equals zlib's on every sample buffer.
int check_same_crc() {
    for (const auto size : FRAME_SIZES) {
        const auto bytes = sample_bytes(static_cast<std::size_t>(size));
        if (devip::crc32(bytes.data(), bytes.size()) != zlib_crc32(bytes)) {
            std::cerr << "devip-bench-frames: crc32 differs from zlib's on " << size << " bytes\n";
            return 1;
        }
    }
    return 0;
}

// at() throws on a missing function, so main first makes sure that all four have a median.
nlohmann::ordered_json summarise(const MedianCollector& collector) {
    auto rows = nlohmann::ordered_json::array();
    const auto& reference = collector.ns_per_byte.at("crc32/zlib");
    for (const char* function : {"crc32/devip", "build_data_frame", "check_reply_frame"}) {
        for (const auto& [bytes, ns] : collector.ns_per_byte.at(function)) {
            const double zlib_ns = reference.at(bytes);
            // Comparing with a std::string compares the text; two const char* would compare
            // addresses.
            rows.push_back({{"function", function == std::string("crc32/devip") ? "crc32" : function},
                            {"bytes", bytes},
                            {"ns_per_byte", ns},
                            {"zlib_crc32_ns_per_byte", zlib_ns},
                            {"ratio_to_zlib", ns / zlib_ns}});
        }
    }
    return {{"repetitions", REPETITIONS}, {"statistic", "median CPU time"}, {"rows", rows}};
}

// Reads the same JSON that --out writes, so the table and the file cannot disagree.
void print_rows(const nlohmann::ordered_json& summary) {
    std::cout << std::left << std::setw(20) << "function" << std::right << std::setw(7) << "bytes"
              << std::setw(12) << "ns/byte" << std::setw(14) << "zlib ns/byte" << std::setw(10) << "ratio"
              << "\n";
    for (const auto& row : summary["rows"]) {
        // setw lasts for one field only, whereas the precision persists, so each row sets 3 again
        // after the ratio's 2.
        std::cout << std::left << std::setw(20) << row["function"].get<std::string>() << std::right
                  << std::setw(7) << row["bytes"].get<std::int64_t>() << std::fixed << std::setprecision(3)
                  << std::setw(12) << row["ns_per_byte"].get<double>() << std::setw(14)
                  << row["zlib_crc32_ns_per_byte"].get<double>() << std::setprecision(2) << std::setw(10)
                  << row["ratio_to_zlib"].get<double>() << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string out_path;
    std::vector<char*> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        // An --out with no value after it goes on to the library, is reported as unrecognized and
        // ends in status 2.
        if (std::string(argv[i]) == "--out" && i + 1 < argc) {
            out_path = argv[++i];
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    // Removes the flags it knows from args and lowers count, so whatever is left after the program
    // name is an error.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 2;
    }
    if (check_same_crc() != 0) {
        return 1;
    }
    register_all();
    MedianCollector collector;
    // Passing the collector replaces the library's console output.
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    for (const auto& error : collector.errors) {
        std::cerr << "devip-bench-frames: " << error << "\n";
    }
    if (!collector.errors.empty()) {
        return 1;
    }
    if (collector.ns_per_byte.size() != 4) {
        std::cerr << "devip-bench-frames: the ratios need every benchmark: drop --benchmark_filter\n";
        return 1;
    }
    const auto summary = summarise(collector);
    print_rows(summary);
    if (!out_path.empty()) {
        std::ofstream out(out_path);
        out << summary.dump(2) << "\n";
        if (!out) {
            std::cerr << "devip-bench-frames: cannot write " << out_path << "\n";
            return 1;
        }
    }
    return 0;
}
