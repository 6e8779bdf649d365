// The text rules of discovery: dotted_to_u32, the mask lookup on
// ipconfig-shaped texts, and the announcement check.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crc32.hpp"
#include "discovery/announcement.hpp"
#include "discovery/local_interfaces.hpp"
#include "discovery/scan.hpp"
#include "support/test_support.hpp"

namespace devip {
namespace {

TEST(DottedToU32, WrapsAndCarriesWithoutChecks) {
    // The literal holding \xC3\xA9 is written in two pieces because a hex escape takes every hex
    // digit that follows: joined, the 2 would belong to the escape.
    const struct {
        const char* text;
        std::uint32_t value;
    } cases[] = {
        {"192.168.1.100", 0xC0A80164U},
        {"255.255.255.0", 0xFFFFFF00U},
        {"1.2.3.256", 0x01020400U},  // 256 carries into the part before
        {"10..1", 0x000A0001U},      // an empty part is 0
        {"1.2.3.4.5", 0x02030405U},  // the first part is shifted out
        {"", 0U},
        {".1.2.3.4", 0x01020304U},  // a leading separator changes nothing
        {"1\xC3\xA9"
         "2",
         0x00010002U},                 // bytes above 0x7F close a part each
        {"99999999999", 1215752191U},  // wraps modulo 2^32 within one part
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dotted_to_u32(c.text), c.value) << c.text;
    }
}

TEST(FindSubnetMask, TakesTheNextDottedQuadAfterTheWholeAddress) {
    const std::string two_interfaces =
        "Ethernet adapter LAN:\r\n"
        "   IPv4 Address. . . . . . . . . . . : 192.168.1.10\r\n"
        "   Subnet Mask . . . . . . . . . . . : 255.255.255.0\r\n"
        "   Default Gateway . . . . . . . . . : 192.168.1.254\r\n"
        "Ethernet adapter Lab:\r\n"
        "   IPv4 Address. . . . . . . . . . . : 192.168.1.1\r\n"
        "   Subnet Mask . . . . . . . . . . . : 255.255.0.0\r\n";
    const struct {
        const char* name;
        std::string text;
        const char* address;
        bool found;
        // Masks follow the same unchecked arithmetic as dotted_to_u32: 999 is 0x3E7, of which only
        // 0xE7 survives in the top byte, giving 0xE7010000.
        std::uint32_t mask;
    } cases[] = {
        {"prefix of a longer address is not the address", two_interfaces, "192.168.1.1", true, 0xFFFF0000U},
        {"first interface", two_interfaces, "192.168.1.10", true, 0xFFFFFF00U},
        {"a mask is also just a quad", two_interfaces, "255.255.255.0", true, 0xC0A801FEU},
        {"address missing", two_interfaces, "10.0.0.1", false, 0},
        {"address is the last quad", "IPv4 Address: 10.1.2.3\r\n", "10.1.2.3", false, 0},
        {"gateway as the next quad", "addr 10.1.2.3 gw 10.1.2.254 mask 255.0.0.0", "10.1.2.3", true,
         0x0A0102FEU},
        {"quads are not range checked", "10.1.2.3 999.1.0.0", "10.1.2.3", true, 0xE7010000U},
        {"four-digit group is no quad", "10.1.2.3 1000.255.255.0 255.0.0.0", "10.1.2.3", true, 0xFF000000U},
        {"empty text", "", "10.1.2.3", false, 0},
    };
    for (const auto& c : cases) {
        // This mark shows that a failed lookup leaves the caller's mask alone; starting from 0
        // would hide a stray write of 0.
        std::uint32_t mask = 0x12345678U;
        EXPECT_EQ(find_subnet_mask(c.text, c.address, mask), c.found) << c.name;
        EXPECT_EQ(mask, c.found ? c.mask : 0x12345678U) << c.name;
    }
}

// Places the datagram at the start of a zeroed buffer of fixed size. Bytes it lacks read as 0, and
// what exceeds the buffer is cut, so a long announcement can lose its CRC.
std::vector<std::uint8_t> zero_buffer_with(const std::vector<std::uint8_t>& datagram) {
    std::vector<std::uint8_t> buffer(ANNOUNCE_BUFFER_SIZE, 0);
    std::copy_n(datagram.begin(), std::min(datagram.size(), buffer.size()), buffer.begin());
    return buffer;
}

// Record i has UID 0x1000 + i, so a UID alone tells which record landed where. The address byte
// stays distinct up to 256 records; the largest count used here is 255.
std::vector<DeviceRecord> numbered_records(std::size_t count) {
    std::vector<DeviceRecord> records;
    for (std::size_t i = 0; i < count; ++i) {
        records.push_back(
            make_device_record(0x1000 + i, {198, 18, 0, static_cast<std::uint8_t>(i)}, {255, 254, 0, 0}));
    }
    return records;
}

TEST(Announcement, LayoutOfOneRecord) {
    const auto datagram =
        build_announcement({make_device_record(0x0102030405060708ULL, {198, 18, 0, 7}, {255, 254, 0, 0})});
    const auto expected = testing::from_hex(
        "01"                                   // N = 1
        "08 07 06 05 04 03 02 01"              // UID, least significant byte first
        "00 00 00 00 00 00 00 00 00 00 00 00"  // not interpreted
        "c6 12 00 07"                          // 198.18.0.7
        "ff fe 00 00"                          // 255.254.0.0
        "00 00 00 00");                        // not interpreted
    ASSERT_EQ(datagram.size(), 37U);
    EXPECT_EQ(std::vector<std::uint8_t>(datagram.begin(), datagram.begin() + 33), expected);
    // The CRC covers the 32 record bytes but not the count byte before them. It is stored least
    // significant byte first, at bytes 33 to 36.
    const std::uint32_t crc = crc32(datagram.data() + 1, 32);
    EXPECT_EQ(datagram[33], crc & 0xFF);
    EXPECT_EQ(datagram[36], crc >> 24);
}

TEST(Announcement, CheckedOnTheWholeBuffer) {
    auto bad_crc = build_announcement(numbered_records(3));
    bad_crc.back() ^= 0x01;
    auto trailing = build_announcement(numbered_records(3));
    trailing.insert(trailing.end(), {0xDE, 0xAD});
    const struct {
        const char* name;
        std::vector<std::uint8_t> datagram;
        int result;
        // An announcement takes 1 + 32 * N + 4 bytes: 4069 for 127 records and 4101 for 128, with
        // the buffer's end in between. N = 0 is valid in a zeroed buffer because the CRC of no
        // bytes is 0.
        std::size_t records;
    } cases[] = {
        {"three records", build_announcement(numbered_records(3)), ANNOUNCEMENT_VALID, 3},
        {"bad crc", bad_crc, ANNOUNCEMENT_BAD_CRC, 0},
        {"empty datagram reads as N = 0 with crc 0", {}, ANNOUNCEMENT_VALID, 0},
        {"one byte N = 1: 32 zero bytes do not have crc 0", {0x01}, ANNOUNCEMENT_BAD_CRC, 0},
        {"bytes after the crc are ignored", trailing, ANNOUNCEMENT_VALID, 3},
        {"127 records still fit the buffer", build_announcement(numbered_records(127)), ANNOUNCEMENT_VALID,
         127},
        {"128 records put the crc beyond the buffer", build_announcement(numbered_records(128)),
         ANNOUNCEMENT_BAD_CRC, 0},
        {"255 records", build_announcement(numbered_records(255)), ANNOUNCEMENT_BAD_CRC, 0},
        {"N = 255 and nothing else", {0xFF}, ANNOUNCEMENT_BAD_CRC, 0},
    };
    for (const auto& c : cases) {
        const auto buffer = zero_buffer_with(c.datagram);
        // No row expects 99, so a rejected announcement must set the count to 0 and not merely
        // leave it.
        std::size_t records = 99;
        EXPECT_EQ(check_announcement(buffer.data(), buffer.size(), records), c.result) << c.name;
        EXPECT_EQ(records, c.records) << c.name;
    }
}

TEST(Announcement, MoreRecordsThanSlotsAreCutToTheTable) {
    const auto buffer = zero_buffer_with(build_announcement(numbered_records(127)));
    std::size_t records = 0;
    ASSERT_EQ(check_announcement(buffer.data(), buffer.size(), records), ANNOUNCEMENT_VALID);
    DeviceSlots slots{};
    // Validity and capacity are separate: all 127 records pass the check, but only the first
    // DEVICE_SLOTS are copied, and the return value is the number copied.
    EXPECT_EQ(copy_announced_records(buffer.data(), buffer.size(), records, slots), DEVICE_SLOTS);
    EXPECT_EQ(record_uid(slots[63]), 0x1000U + 63);
}

// devipctl's reading: every record the buffer holds, however many the count claims.
TEST(Announcement, EveryRecordWithinTheBuffer) {
    const auto buffer = zero_buffer_with(build_announcement(numbered_records(127)));
    const struct {
        const char* name;
        // The cut buffer has 1 + 320 + 31 = 352 bytes, one short of the end of the 11th record. A
        // partial record is dropped, not padded, so 10 are read.
        std::size_t size;
        std::size_t records;
        std::size_t read;
    } cases[] = {
        {"all 127", buffer.size(), 127, 127},
        {"the count, not the buffer, ends it", buffer.size(), 100, 100},
        {"a count beyond the buffer stops at its end", buffer.size(), 255, 127},
        {"a buffer cut inside the 11th record", 1 + 10 * DEVICE_RECORD_SIZE + 31, 127, 10},
        {"only the count byte", 1, 127, 0},
        {"nothing", 0, 127, 0},
    };
    for (const auto& c : cases) {
        const auto records = announced_records(buffer.data(), c.size, c.records);
        ASSERT_EQ(records.size(), c.read) << c.name;
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(record_uid(records[i]), 0x1000U + i) << c.name;
        }
    }
}

}  // namespace
}  // namespace devip
