#pragma once

// The file behind a Capture (ctl/core/capture.hpp): libpcap's writer
// (pcap_file.cpp), or in a build without libpcap a stand-in that opens
// nothing and says so (off/pcap_file.cpp). CMake's DEVIP_PCAP chooses.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace devip::ctl {

struct CaptureFile;

// True when this build writes captures.
bool capture_available();

// Writes the header of an empty pcap file of Ethernet frames to `stream`, an
// empty file open at its start named `path`, into `file`, which owns the
// stream from then on (on failure the stream is closed; the stand-in takes
// nullptr, as it is asked only to say why it writes none). Returns CAPTURE_OK,
// or CAPTURE_UNAVAILABLE or CAPTURE_CANNOT_OPEN with `error` set.
int open_capture_file(std::FILE* stream, const std::string& path, CaptureFile*& file, std::string& error);

// Appends one record of `frame` taken at `time` and flushes it to the file. Returns 0, or 1.
int write_capture_record(CaptureFile& file, std::chrono::system_clock::time_point time,
                         const std::vector<std::uint8_t>& frame);

// Flushes and closes `file` and frees it.
void close_capture_file(CaptureFile* file);

}  // namespace devip::ctl
