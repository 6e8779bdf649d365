// The capture file where no libpcap was found at build time (the Windows
// build): --pcap is accepted and says that this build cannot write one.

#include "ctl/capture/pcap_file.hpp"

#include "ctl/core/capture.hpp"

namespace devip::ctl {

struct CaptureFile {};

bool capture_available() { return false; }

int open_capture_file(std::FILE* stream, const std::string&, CaptureFile*& file, std::string& error) {
    if (stream != nullptr) {
        std::fclose(stream);
    }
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
