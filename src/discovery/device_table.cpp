#include "discovery/device_table.hpp"

#include <algorithm>
#include <sstream>

#include "common/byte_order.hpp"

namespace devip {

std::uint64_t record_uid(const DeviceRecord& record) {
    std::uint64_t uid = 0;
    read_u64_le(record.bytes.data(), record.bytes.size(), RECORD_UID_OFFSET, uid);
    return uid;
}

std::string uid_text(std::uint64_t uid) {
    std::ostringstream text;
    text << std::hex << uid;
    return text.str();
}

int parse_uid(const std::string& text, std::uint64_t& uid) {
    if (text.empty() || text.size() > 16) {
        return 1;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) {
            return 1;
        }
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    uid = value;
    return 0;
}

Ipv4Bytes record_address(const DeviceRecord& record) {
    Ipv4Bytes address{};
    std::copy_n(record.bytes.begin() + RECORD_ADDRESS_OFFSET, 4, address.begin());
    return address;
}

Ipv4Bytes record_mask(const DeviceRecord& record) {
    Ipv4Bytes mask{};
    std::copy_n(record.bytes.begin() + RECORD_MASK_OFFSET, 4, mask.begin());
    return mask;
}

DeviceRecord make_device_record(std::uint64_t uid, const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    DeviceRecord record;
    write_u64_le(record.bytes.data(), record.bytes.size(), RECORD_UID_OFFSET, uid);
    std::copy(address.begin(), address.end(), record.bytes.begin() + RECORD_ADDRESS_OFFSET);
    std::copy(mask.begin(), mask.end(), record.bytes.begin() + RECORD_MASK_OFFSET);
    return record;
}

DeviceTable& device_table() {
    static DeviceTable table;
    return table;
}

}  // namespace devip
