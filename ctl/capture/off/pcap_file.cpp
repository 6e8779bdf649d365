// The capture file where no libpcap was found at build time (the Windows
// build): --pcap is accepted and says that this build cannot write one.

#include "ctl/capture/pcap_file.hpp"

#include "ctl/core/capture.hpp"

namespace devip::ctl {

struct CaptureFile {};

int open_capture_file(const std::string&, CaptureFile*& file, std::string& error) {
    file = nullptr;
    error = "--pcap is not available in this build (it was built without libpcap)";
    return CAPTURE_UNAVAILABLE;
}

int write_capture_record(CaptureFile&, std::chrono::system_clock::time_point,
                         const std::vector<std::uint8_t>&) {
    return 1;
}

void close_capture_file(CaptureFile*) {}

}  // namespace devip::ctl
