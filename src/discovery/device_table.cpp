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
