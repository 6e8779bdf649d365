#pragma once

// What one devip-sim run plays: its devices, the address it plays them on,
// its timing, and the faults it injects.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/ipv4_text.hpp"

namespace devip::sim {

constexpr int OPTIONS_OK = 0;
constexpr int OPTIONS_HELP = 1;  // help was printed; the program ends with 0
constexpr int OPTIONS_BAD = 2;   // one line with the reason went to the error stream; exit status 2

// Generated devices (--devices N) count up from these.
constexpr std::uint64_t GENERATED_UID_BASE = 0xa1b2c3d400000001ULL;
constexpr Ipv4Bytes GENERATED_ADDRESS_BASE = {198, 18, 0, 11};
constexpr Ipv4Bytes GENERATED_MASK = {255, 254, 0, 0};
constexpr std::size_t MAX_DEVICES = 64;
constexpr std::size_t MAX_ANNOUNCED_RECORDS = 255;  // N is one byte

struct DeviceEntry {
    std::uint64_t uid = 0;
    Ipv4Bytes address{};
    Ipv4Bytes mask{};
};

enum class FaultDirection { sent, received, both };

// The last frame type that the devices still send in an exchange; every later
// one is withheld. Ordered as the device sends them.
enum class StopAfter { never = 0, data_ack = 1, fin_ack = 2, reply = 3 };

struct SimOptions {
    Ipv4Bytes address{};  // the host address whose interface carries the broadcasts
    std::vector<DeviceEntry> devices;
    std::uint32_t announce_ms = 500;   // 0: never announce
    bool quiet_announcements = false;  // announce, but log no announcement_sent events
    std::uint8_t reply_status = 0;
    std::uint32_t retry_ms = 1000;  // the devices' exchange waits
    double drop = 0.0;
    double duplicate = 0.0;
    double corrupt = 0.0;
    std::uint64_t seed = 1;
    FaultDirection fault_direction = FaultDirection::both;
    bool silent = false;
    StopAfter stop_after = StopAfter::never;
    std::uint32_t reply_delay_ms = 0;
    bool bad_crc = false;
    std::size_t announce_records = 0;  // 0: just the devices
    std::uint32_t garbage_ms = 0;      // 0: no garbage
    std::uint32_t run_ms = 0;          // 0: until SIGINT or SIGTERM
    bool stale_announce = false;       // confirm orders but announce the settings from the start
};

// Parses the command line into `options`. Returns OPTIONS_OK; OPTIONS_HELP after
// printing the help to `out`; OPTIONS_BAD after printing the reason, and a
// pointer to --help, as one line to `err`.
int parse_options(int argc, const char* const* argv, SimOptions& options, std::ostream& out,
                  std::ostream& err);

// Parses "UID,ADDRESS,MASK" (UID in hexadecimal). Returns 0, or 1 when malformed.
int parse_device_entry(const std::string& text, DeviceEntry& device);

// `count` generated devices: consecutive UIDs and addresses from the bases above.
std::vector<DeviceEntry> generated_devices(std::size_t count);

}  // namespace devip::sim
