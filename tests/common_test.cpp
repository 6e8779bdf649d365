#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "common/byte_order.hpp"
#include "common/crc32.hpp"
#include "common/ipv4_text.hpp"

namespace devip {
namespace {

TEST(Crc32, CheckValueAndEmptyRange) {
    const std::string check = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0xCBF43926U);
    EXPECT_EQ(crc32(nullptr, 0), 0U);
}

TEST(Crc32, AgreesWithZlibOnRandomInputs) {
    std::mt19937 random(20261215);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::uint8_t> bytes(random() % 5000);
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(random());
        }
        const auto expected = ::crc32(0L, bytes.data(), static_cast<uInt>(bytes.size()));
        ASSERT_EQ(crc32(bytes.data(), bytes.size()), expected) << "size " << bytes.size();
    }
}

TEST(ByteOrder, LittleEndianFieldsStayInsideTheBuffer) {
    std::vector<std::uint8_t> buffer(10, 0);
    ASSERT_TRUE(write_u64_le(buffer.data(), buffer.size(), 1, 0x0807060504030201ULL));
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 0}));
    std::uint32_t value = 0;
    ASSERT_TRUE(read_u32_le(buffer.data(), buffer.size(), 2, value));
    EXPECT_EQ(value, 0x05040302U);

    // Any access that would end past the buffer is refused and changes nothing.
    EXPECT_FALSE(read_u32_le(buffer.data(), buffer.size(), 7, value));
    EXPECT_FALSE(write_u32_le(buffer.data(), buffer.size(), 7, 0xFFFFFFFFU));
    EXPECT_FALSE(read_u32_le(buffer.data(), buffer.size(), SIZE_MAX - 1, value));
    EXPECT_EQ(buffer[9], 0);
    EXPECT_EQ(value, 0x05040302U);
}

TEST(Ipv4Text, FormatsDottedOrder) {
    EXPECT_EQ(format_ipv4({192, 168, 1, 20}), "192.168.1.20");
    EXPECT_EQ(format_ipv4(u32_to_bytes(0xFFFFFF00U)), "255.255.255.0");
}

// The strict form that the simulator, devipctl and the lab's tools take, the
// same on every system (Windows' own parser takes short forms like "1.2.3").
TEST(Ipv4Text, StrictParseTable) {
    const struct {
        const char* text;
        bool valid;
        Ipv4Bytes bytes;
    } cases[] = {
        {"198.18.0.11", true, {198, 18, 0, 11}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"198.18.0", false, {}},
        {"198.18.0.11.", false, {}},
        {"198.18.0.256", false, {}},
        {"198.18.00.1", false, {}},
        {"198.18.0.1 ", false, {}},
        {" 198.18.0.1", false, {}},
        {"198.18..1", false, {}},
        {"1234.1.1.1", false, {}},
        {"+1.2.3.4", false, {}},
        {"0x1.2.3.4", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        Ipv4Bytes bytes{9, 9, 9, 9};
        EXPECT_EQ(parse_ipv4(c.text, bytes), c.valid ? 0 : 1) << '"' << c.text << '"';
        EXPECT_EQ(bytes, c.valid ? c.bytes : (Ipv4Bytes{9, 9, 9, 9})) << c.text;
    }
}

}  // namespace
}  // namespace devip
