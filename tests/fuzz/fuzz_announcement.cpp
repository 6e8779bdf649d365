// The listener's check and write of a received datagram, on its 4096-byte buffer, and
// devipctl's reading of every record.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "discovery/announcement.hpp"
#include "discovery/scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> buffer(devip::ANNOUNCE_BUFFER_SIZE, 0);
    std::copy_n(data, std::min(size, buffer.size()), buffer.begin());
    std::size_t records = 0;
    if (devip::check_announcement(buffer.data(), buffer.size(), records) == devip::ANNOUNCEMENT_VALID) {
        devip::DeviceSlots slots{};
        const std::size_t kept = devip::copy_announced_records(buffer.data(), buffer.size(), records, slots);
        if (kept > devip::DEVICE_SLOTS || kept != std::min(records, devip::DEVICE_SLOTS)) {
            std::abort();
        }
        // The CRC lies after the records, so a valid announcement holds all of them.
        if (devip::announced_records(buffer.data(), buffer.size(), records).size() != records) {
            std::abort();
        }
    }
    return 0;
}
