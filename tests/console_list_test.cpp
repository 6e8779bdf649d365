// Mode selection and the device list as the operator sees it.

#include <gtest/gtest.h>

#include "console/modes.hpp"
#include "support/test_support.hpp"

namespace devip {
namespace {

TEST(SelectMode, FirstWordExactAndWhole) {
    const struct {
        std::vector<const char*> words;
        OperatingMode mode;
    } cases[] = {
        {{"devip"}, MODE_SET_IP},
        {{"devip", "dhcp"}, MODE_DHCP},
        {{"devip", "root"}, MODE_ROOT_IP},
        {{"devip", "-h"}, MODE_HELP},
        {{"devip", "-h", "root", "dhcp"}, MODE_HELP},
        {{"devip", "root", "-h"}, MODE_ROOT_IP},
        {{"devip", "DHCP"}, MODE_SET_IP},
        {{"devip", "Root"}, MODE_SET_IP},
        {{"devip", "-help"}, MODE_SET_IP},
        {{"devip", "rooted"}, MODE_SET_IP},
        {{"devip", ""}, MODE_SET_IP},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(select_mode(static_cast<int>(c.words.size()), c.words.data()), c.mode)
            << (c.words.size() > 1 ? c.words[1] : "(none)");
    }
}

TEST(PrintHelp, FourExactLines) {
    testing::CaptureStream capture(std::cout);
    EXPECT_EQ(print_help(), 0);
    EXPECT_EQ(capture.text(),
              "No input : Set Device IP\n"
              "-h  :  hepl \n"
              "root : Set Device Root IP\n"
              "dhcp : open or shutdown dhcp\n");
}

TEST(PrintDeviceTable, EmptyTablePrintsOnlyTheCount) {
    DeviceTable table;
    table.local_address = {192, 168, 1, 20};
    std::ostringstream out;
    EXPECT_EQ(print_device_table(out, table), 1);
    EXPECT_EQ(out.str(), "Number of current devices : 0\n");
}

TEST(PrintDeviceTable, DevicesWithLocalAddressLineAndHyphens) {
    const std::string hyphens(70, '-');
    DeviceTable table;
    table.count = 2;
    table.slots[0] = make_device_record(0, {192, 168, 1, 100}, {255, 255, 255, 0});
    table.slots[1] = make_device_record(0xFEDCBA9876543210ULL, {10, 0, 0, 1}, {255, 0, 0, 0});
    table.slots[2] = make_device_record(7, {1, 2, 3, 4}, {5, 6, 7, 8});  // beyond the count
    table.local_address = {192, 168, 1, 20};
    table.local_mask = {255, 255, 255, 0};
    std::ostringstream out;
    EXPECT_EQ(print_device_table(out, table), 0);
    EXPECT_EQ(out.str(),
              "Number of current devices : 2\n"
              "Local IP : 192.168.1.20 Local Mask : 255.255.255.0\n" +
                  hyphens + "\nDevice Number: 0\nUID : 0\nIP : 192.168.1.100\nMask : 255.255.255.0\n" +
                  hyphens + "\n" + hyphens +
                  "\nDevice Number: 1\nUID : fedcba9876543210\nIP : 10.0.0.1\nMask : 255.0.0.0\n" + hyphens +
                  "\n");
    out << 42;
    EXPECT_TRUE(out.str().ends_with("42")) << "the stream is back in decimal";
}

}  // namespace
}  // namespace devip
