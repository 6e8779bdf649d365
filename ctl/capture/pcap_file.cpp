#include "ctl/capture/pcap_file.hpp"

#include <pcap/pcap.h>

#include "ctl/core/capture.hpp"

namespace devip::ctl {

struct CaptureFile {
    pcap_t* handle = nullptr;  // a "dead" handle: it only describes the link type to the writer
    pcap_dumper_t* dumper = nullptr;
};

bool capture_available() { return true; }

int open_capture_file(std::FILE* stream, const std::string& path, CaptureFile*& file, std::string& error) {
    file = nullptr;
    pcap_t* handle = pcap_open_dead(DLT_EN10MB, 65535);
    if (handle == nullptr) {
        error = "cannot write the capture " + path + ": libpcap has no writer for Ethernet";
        std::fclose(stream);
        return CAPTURE_CANNOT_OPEN;
    }
    pcap_dumper_t* dumper = pcap_dump_fopen(handle, stream);
    if (dumper == nullptr) {
        // libpcap has closed the stream: it fails only when the header cannot be written.
        error = "cannot write the capture " + path + ": " + pcap_geterr(handle);
        pcap_close(handle);
        return CAPTURE_CANNOT_OPEN;
    }
    // The header alone makes a file that reads as an empty capture.
    if (pcap_dump_flush(dumper) != 0) {
        error = "cannot write the capture " + path;
        pcap_dump_close(dumper);
        pcap_close(handle);
        return CAPTURE_CANNOT_OPEN;
    }
    file = new CaptureFile{handle, dumper};
    return CAPTURE_OK;
}

int write_capture_record(CaptureFile& file, std::chrono::system_clock::time_point time,
                         const std::vector<std::uint8_t>& frame) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<decltype(header.ts.tv_sec)>(since_epoch.count() / 1000000);
    header.ts.tv_usec = static_cast<decltype(header.ts.tv_usec)>(since_epoch.count() % 1000000);
    header.caplen = static_cast<bpf_u_int32>(frame.size());
    header.len = header.caplen;
    pcap_dump(reinterpret_cast<u_char*>(file.dumper), &header, frame.data());
    return pcap_dump_flush(file.dumper) == 0 ? 0 : 1;
}

void close_capture_file(CaptureFile* file) {
    if (file == nullptr) {
        return;
    }
    pcap_dump_close(file->dumper);
    pcap_close(file->handle);
    delete file;
}

}  // namespace devip::ctl
