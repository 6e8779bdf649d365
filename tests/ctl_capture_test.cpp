#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ctl/commands/cli.hpp"
#include "ctl/core/capture.hpp"
#include "ctl/core/change.hpp"
#include "support/test_support.hpp"

namespace devip::ctl {
namespace {

using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

udp::endpoint at(const char* address, std::uint16_t port) {
    return {asio::ip::make_address_v4(address), port};
}

// A directory of its own under the system's temporary one, removed at the end.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        path =
            std::filesystem::temp_directory_path() /
            ("devip-capture-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

Bytes file_bytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

std::uint32_t u32_le(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// The frames of a classic pcap file, after checking its header: microsecond
// magic, version 2.4, snapshot length 65535, LINKTYPE_ETHERNET; each record's
// captured length equal to its length and inside the file.
std::vector<Bytes> records_of(const Bytes& file) {
    std::vector<Bytes> frames;
    EXPECT_GE(file.size(), 24U);
    if (file.size() < 24) {
        return frames;
    }
    EXPECT_EQ(u32_le(file, 0), 0xa1b2c3d4U);
    EXPECT_EQ(u32_le(file, 4), 2U | 4U << 16);
    EXPECT_EQ(u32_le(file, 16), 65535U);
    EXPECT_EQ(u32_le(file, 20), 1U);
    std::size_t offset = 24;
    while (offset + 16 <= file.size()) {
        const std::uint32_t captured = u32_le(file, offset + 8);
        EXPECT_EQ(captured, u32_le(file, offset + 12));
        offset += 16;
        if (offset + captured > file.size()) {
            ADD_FAILURE() << "a record runs past the end of the file";
            return frames;
        }
        frames.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(offset),
                            file.begin() + static_cast<std::ptrdiff_t>(offset + captured));
        offset += captured;
    }
    EXPECT_EQ(offset, file.size());
    return frames;
}

// Field by field: a sent broadcast and a received datagram to a local address.
TEST(CtlCapture, FramesCarryTheRealAddressesAndPorts) {
    const Bytes payload{0x07, 0x00, 0x00, 0x00, 0x00};
    const struct {
        CapturedDatagram datagram;
        const char* hex;
    } cases[] = {
        {{at("198.51.100.1", 50003), at("255.255.255.255", 50003), payload.data(), payload.size(), {}},
         "ff ff ff ff ff ff  02 00 c6 33 64 01  08 00"  // broadcast MAC; 02:00 + 198.51.100.1
         " 45 00 00 21 00 00 00 00 40 11 50 98"         // IPv4: 33 bytes, TTL 64, UDP, checksum
         " c6 33 64 01  ff ff ff ff"                    // source, destination
         " c3 53 c3 53 00 0d 00 00"                     // UDP 50003 -> 50003, 13 bytes, no checksum
         " 07 00 00 00 00"},
        {{at("198.18.0.254", 40000), at("198.51.100.1", 50002), payload.data(), 0, {}},
         "02 00 c6 33 64 01  02 00 c6 12 00 fe  08 00"
         " 45 00 00 1c 00 00 00 00 40 11 89 8c"
         " c6 12 00 fe  c6 33 64 01"
         " 9c 40 c3 52 00 08 00 00"},  // an empty datagram: headers only
    };
    for (const auto& c : cases) {
        EXPECT_EQ(captured_frame(c.datagram), testing::from_hex(c.hex)) << c.hex;
    }

    // No IPv4 datagram holds more: the lengths stay true to what is written.
    const Bytes huge(CAPTURE_MAX_PAYLOAD + 100, 0x5a);
    const Bytes frame =
        captured_frame({at("198.18.0.254", 50002), at("198.51.100.1", 50002), huge.data(), huge.size(), {}});
    ASSERT_EQ(frame.size(), CAPTURE_HEADERS + CAPTURE_MAX_PAYLOAD);
    EXPECT_EQ(frame[16] << 8 | frame[17], 65535);       // IPv4 total length
    EXPECT_EQ(frame[38] << 8 | frame[39], 65535 - 20);  // UDP length
}

// Records from several threads at once all arrive whole, each readable as
// soon as it is written, before the capture is closed.
TEST(CtlCapture, RecordsFromManyThreadsAreWholeAndFlushedOneByOne) {
    TempDir dir;
    const auto path = dir.path / "run.pcap";
    Capture capture;
    std::string error;
    ASSERT_EQ(open_capture(capture, path.string(), error), CAPTURE_OK) << error;
    EXPECT_TRUE(records_of(file_bytes(path)).empty());

    const Bytes first{0xaa};
    const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                      std::chrono::microseconds(123456);
    ASSERT_EQ(
        capture_datagram(capture, {at("198.18.0.2", 50002), at("198.18.0.1", 50002), first.data(), 1, time}),
        0);
    const Bytes so_far = file_bytes(path);
    ASSERT_EQ(records_of(so_far).size(), 1U);
    EXPECT_EQ(u32_le(so_far, 24), 1700000000U);
    EXPECT_EQ(u32_le(so_far, 28), 123456U);

    constexpr int THREADS = 4;
    constexpr int EACH = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&capture, t] {
            for (int i = 0; i < EACH; ++i) {
                const Bytes payload(static_cast<std::size_t>(10 + i),
                                    static_cast<std::uint8_t>(t * EACH + i));
                capture_datagram(capture, {at("198.18.0.9", 50003), at("255.255.255.255", 50003),
                                           payload.data(), payload.size(), std::chrono::system_clock::now()});
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    close_capture(capture);
    EXPECT_EQ(capture.written, 1U + THREADS * EACH);
    EXPECT_FALSE(capture.failed);

    const auto frames = records_of(file_bytes(path));
    ASSERT_EQ(frames.size(), 1U + THREADS * EACH);
    std::set<int> tags;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const Bytes& frame = frames[i];
        ASSERT_GT(frame.size(), CAPTURE_HEADERS);
        const int tag = frame[CAPTURE_HEADERS];
        EXPECT_EQ(frame.size(), CAPTURE_HEADERS + 10 + static_cast<std::size_t>(tag % EACH)) << tag;
        EXPECT_EQ(Bytes(frame.begin() + CAPTURE_HEADERS, frame.end()),
                  Bytes(frame.size() - CAPTURE_HEADERS, frame.back()));
        tags.insert(tag);
    }
    EXPECT_EQ(tags.size(), static_cast<std::size_t>(THREADS * EACH));
    // Closed, it writes nothing more.
    EXPECT_EQ(
        capture_datagram(capture, {at("198.18.0.2", 50002), at("198.18.0.1", 50002), first.data(), 1, time}),
        1);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A capture replaces only an empty file or a capture, never a file of the run
// under another name, and opens nothing but a regular file, a FIFO at once.
TEST(CtlCapture, ReplacesOnlyAnEmptyFileOrACapture) {
    TempDir dir;
    const auto path = [&dir](const char* name) { return (dir.path / name).string(); };
    write_text(path("notes.txt"), "notes\n");
    write_text(path("empty"), "");
    write_text(path("short"), "ab");
    write_text(path("used"), "");
    write_text(path("pcapng"), std::string("\x0a\x0d\x0d\x0a\x1c\x00\x00\x00", 8));
    {
        Capture earlier;
        std::string error;
        ASSERT_EQ(open_capture(earlier, path("earlier.pcap"), error), CAPTURE_OK) << error;
        const Bytes payload{1, 2, 3};
        ASSERT_EQ(capture_datagram(earlier, {at("198.18.0.2", 50002), at("198.18.0.1", 50002), payload.data(),
                                             payload.size(), std::chrono::system_clock::now()}),
                  0);
        close_capture(earlier);
    }
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // A reader on the FIFO: a blocking open for writing would then succeed and write into it.
    const int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::vector<RunFile> run_files{{"--log", (dir.path / "." / "used").string()},
                                         {"PLAN", (dir.path / "." / "fresh").string()}};
    const struct {
        std::string name;
        int status;
        std::string says;
    } cases[] = {
        {"notes.txt", CAPTURE_REFUSED, "no pcap or pcapng magic number"},
        {"short", CAPTURE_REFUSED, "no pcap or pcapng magic number"},
        {"used", CAPTURE_REFUSED, "it is also this command's --log " + run_files[0].path},
        {"fresh", CAPTURE_REFUSED, "it is also this command's PLAN " + run_files[1].path},
        {"fifo", CAPTURE_CANNOT_OPEN, "it is a FIFO, not a regular file"},
        {".", CAPTURE_CANNOT_OPEN, "it is a directory, not a regular file"},
        {"empty", CAPTURE_OK, ""},
        {"earlier.pcap", CAPTURE_OK, ""},
        {"pcapng", CAPTURE_OK, ""},
        {"new.pcap", CAPTURE_OK, ""},
    };
    for (const auto& c : cases) {
        // Reading the FIFO would wait for a writer.
        const bool regular = std::filesystem::is_regular_file(path(c.name.c_str()));
        const Bytes before = regular ? file_bytes(path(c.name.c_str())) : Bytes();
        Capture capture;
        std::string error;
        EXPECT_EQ(open_capture(capture, path(c.name.c_str()), run_files, error), c.status) << c.name;
        close_capture(capture);
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
        if (c.status == CAPTURE_OK) {
            EXPECT_TRUE(records_of(file_bytes(path(c.name.c_str()))).empty()) << c.name;
        } else if (regular) {
            EXPECT_EQ(file_bytes(path(c.name.c_str())), before) << c.name;
        }
    }
    // Refused, the file made for it is gone again.
    EXPECT_FALSE(std::filesystem::exists(path("fresh")));
    Capture device;
    std::string error;
    EXPECT_EQ(open_capture(device, "/dev/null", error), CAPTURE_CANNOT_OPEN);
    EXPECT_NE(error.find("it is a device"), std::string::npos) << error;
    close(reader);
}

// --pcap FILE is had before anything is sent: a file that cannot be created
// or is no regular file ends the command with 4 (local trouble); "-", a file
// that is no capture and a file that the command uses otherwise are refused
// as usage (2), and left as they were. --log takes only a regular file too.
TEST(CtlCapture, APcapThatCannotBeWrittenStopsTheCommandFirst) {
    TempDir dir;
    const std::string missing = (dir.path / "no-such-folder" / "run.pcap").string();
    const std::string notes = (dir.path / "notes.txt").string();
    const std::string plan = (dir.path / "plan.csv").string();
    const std::string log = (dir.path / "changes.jsonl").string();
    const std::string fifo = (dir.path / "fifo").string();
    write_text(notes, "notes\n");
    write_text(plan, "uid,ip,mask\n12,198.18.1.1,255.255.0.0\n");
    write_text(log, "");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const struct {
        std::vector<const char*> words;
        int status;
        std::string says;
    } cases[] = {
        {{"devipctl", "list", "--window", "1", "--pcap", notes.c_str()},
         EXIT_USAGE,
         "devipctl: will not write the capture over " + notes + ": it holds something that is no capture"},
        {{"devipctl", "apply", plan.c_str(), "--pcap", plan.c_str()}, EXIT_USAGE, "; nothing sent\n"},
        {{"devipctl", "set-ip", "12", "198.18.1.1/16", "--window", "1", "--log", log.c_str(), "--pcap",
          log.c_str()},
         EXIT_USAGE,
         "it is also this command's --log " + log + "; nothing sent\n"},
        {{"devipctl", "list", "--window", "1", "--pcap", fifo.c_str()},
         EXIT_ENVIRONMENT,
         "devipctl: cannot write the capture " + fifo + ": it is a FIFO, not a regular file; nothing sent\n"},
        {{"devipctl", "set-ip", "12", "198.18.1.1/16", "--window", "1", "--log", fifo.c_str()},
         EXIT_ENVIRONMENT,
         "cannot open log " + fifo + ": it is a FIFO, not a regular file; nothing sent\n"},
        {{"devipctl", "list", "--pcap", missing.c_str()},
         EXIT_ENVIRONMENT,
         "devipctl: cannot write the capture " + missing + ": "},
        {{"devipctl", "set-ip", "12", "198.18.1.1/16", "--pcap", missing.c_str()},
         EXIT_ENVIRONMENT,
         "; nothing sent\n"},
        {{"devipctl", "doctor", "--pcap", "-"}, EXIT_USAGE, "devipctl: --pcap needs a file name, not \"-\""},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(run_devipctl(static_cast<int>(c.words.size()), c.words.data(), out, err), c.status)
            << c.words[1];
        EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
    }
    close(reader);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "no-such-folder"));
    EXPECT_EQ(file_bytes(notes), Bytes({'n', 'o', 't', 'e', 's', '\n'}));
    EXPECT_EQ(file_bytes(plan).size(), 38U);
    EXPECT_TRUE(file_bytes(log).empty());
}

}  // namespace
}  // namespace devip::ctl
