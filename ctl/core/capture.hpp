#pragma once

// --pcap FILE: every datagram that devipctl sends or receives on the device
// ports, written as a classic pcap file (LINKTYPE_ETHERNET) for Wireshark and
// the project's dissector. A socket hands over only the UDP payload, so each
// datagram gets headers made up around it from the real addresses and ports:
//
//   offset  size  header    what it holds here
//   ------  ----  --------  ----------------------------------------------
//   0       6     Ethernet  destination: ff:ff:ff:ff:ff:ff for 255.255.255.255,
//                           otherwise 02:00 and the destination's IPv4 bytes
//   6       6               source: 02:00 and the source's IPv4 bytes
//   12      2               EtherType 0x0800 (IPv4)
//   14      20    IPv4      version 4, header 5 words, total length, TTL 64,
//                           protocol 17, header checksum, source, destination
//   34      8     UDP       source port, destination port, length, checksum 0
//                           (none, which IPv4 allows)
//   42      n     payload   the datagram's bytes
//
// Source is the sender; destination is where a sent datagram went (the
// broadcast address) or the local address a received one arrived on.
// Records are written under a lock, from any thread, and flushed one by one,
// so a run stopped at any point leaves a file that reads to its last datagram.

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/engine.hpp"

namespace devip::ctl {

constexpr int CAPTURE_OK = 0;
constexpr int CAPTURE_UNAVAILABLE = 1;  // this build writes no captures (no libpcap: Windows)
constexpr int CAPTURE_CANNOT_OPEN = 2;  // the file cannot be created, or is no regular file; `error` says why
constexpr int CAPTURE_REFUSED = 3;  // the file holds something else, or the run uses it; `error` says which

// The largest payload that fits in one IPv4 datagram with its UDP header.
constexpr std::size_t CAPTURE_MAX_PAYLOAD = 65535 - 20 - 8;
constexpr std::size_t CAPTURE_HEADERS = 14 + 20 + 8;

// One datagram as this PC saw it.
struct CapturedDatagram {
    asio::ip::udp::endpoint from;
    asio::ip::udp::endpoint to;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::chrono::system_clock::time_point time;
};

// The Ethernet frame that shows `datagram` (the headers above, then at most
// CAPTURE_MAX_PAYLOAD bytes of its payload).
std::vector<std::uint8_t> captured_frame(const CapturedDatagram& datagram);

struct CaptureFile;  // the writer's handles (ctl/capture/pcap_file.hpp)

struct Capture {
    std::mutex lock;
    CaptureFile* file = nullptr;  // nullptr: not open
    std::string path;
    std::uint64_t written = 0;  // records written
    bool failed = false;        // a record could not be written; later ones are not tried
};

// A file that the run reads or writes besides its capture.
struct RunFile {
    std::string role;  // as the operator named it: "PLAN", "--log"
    std::string path;
};

// Creates `path` as a pcap file, or empties it when it is empty or a capture
// already (a pcap or pcapng magic number); never a file that holds anything
// else, nor one of `run_files` or the process's standard streams under
// another name, nor anything but a regular file (a FIFO would block).
// Returns CAPTURE_OK, or one of the failures with `error` naming the file and
// the reason; a file made here for a refused capture is removed again.
int open_capture(Capture& capture, const std::string& path, const std::vector<RunFile>& run_files,
                 std::string& error);
int open_capture(Capture& capture, const std::string& path, std::string& error);

// Writes `datagram` as one record and flushes it. Returns 0, or 1 when the
// capture is not open or the record could not be written (`failed` tells the latter).
int capture_datagram(Capture& capture, const CapturedDatagram& datagram);

// Closes the file when one is open.
void close_capture(Capture& capture);

// The capture of this run of devipctl, which the listener and the exchanges
// write to: nullptr while none is open. The command line opens it for --pcap
// before the command runs and takes it away after every thread has ended.
Capture* process_capture();
void set_process_capture(Capture* capture);

// A tap for the core's exchanges that writes to the process's capture, or
// nullptr when there is none.
const FrameTap* process_frame_tap();

}  // namespace devip::ctl
