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

}  // namespace
}  // namespace devip
