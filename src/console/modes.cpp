#include "console/modes.hpp"

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "console/dialogues.hpp"
#include "discovery/local_interfaces.hpp"
#include "discovery/scan.hpp"
#include "platform/platform.hpp"

namespace devip {

namespace {

constexpr const char* HYPHEN_LINE = "----------------------------------------------------------------------";

}  // namespace

OperatingMode select_mode(int argc, const char* const* argv) {
    OperatingMode mode = MODE_SET_IP;
    if (argc > 1 && argv[1] != nullptr) {
        const char* word = argv[1];
        if (std::strcmp(word, "dhcp") == 0) {
            mode = MODE_DHCP;
        }
        if (std::strcmp(word, "root") == 0) {
            mode = MODE_ROOT_IP;
        }
        if (std::strcmp(word, "-h") == 0) {
            mode = MODE_HELP;
        }
    }
    return mode;
}

int run_program(int argc, const char* const* argv) {
    switch (select_mode(argc, argv)) {
        case MODE_DHCP:
            run_mode("DHCP Open or Shutdown", dhcp_dialogue);
            break;
        case MODE_ROOT_IP:
            run_mode("Set Device Root IP Address", root_ip_dialogue);
            break;
        case MODE_HELP:
            print_help();
            break;
        case MODE_SET_IP:
        default:
            run_mode(nullptr, set_ip_dialogue);
            break;
    }
    return 0;
}

int print_help() {
    std::cout << "No input : Set Device IP" << std::endl;
    std::cout << "-h  :  hepl " << std::endl;
    std::cout << "root : Set Device Root IP" << std::endl;
    std::cout << "dhcp : open or shutdown dhcp" << std::endl;
    return 0;
}

int run_mode(const char* banner, ModeDialogue dialogue) {
    if (banner != nullptr) {
        std::cout << banner << std::endl;
    }
    if (show_devices() != 0) {
        std::cout << "There is no device in the current LAN." << std::endl;
    } else {
        while (dialogue() == DIALOGUE_AGAIN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(RESCAN_WAIT_MS));
            std::cout << "Please wait 3s" << std::endl;
            platform::clear_console();
            if (show_devices() != 0) {
                std::cout << "There is no device in the current LAN." << std::endl;
            }
        }
    }
    std::cout << "The program has exited." << std::endl;
    platform::wait_for_key();
    return 0;
}

int show_devices() {
    DeviceTable& table = device_table();
    scan_devices(table.count, table.slots, table.local_address, table.local_mask);
    const int shown = print_device_table(std::cout, table);
    if (table.count == 0) {
        // Standard error only, once the count is out: the transcript stays as it is.
        const std::string hint = platform::firewall_silence_hint(list_local_ipv4(), ANNOUNCE_PORT);
        if (!hint.empty()) {
            std::cerr << "devip: " << hint << std::endl;
        }
    }
    return shown;
}

int print_device_table(std::ostream& out, const DeviceTable& table) {
    out << "Number of current devices : " << static_cast<unsigned>(table.count) << std::endl;
    if (table.count == 0) {
        return 1;
    }
    out << "Local IP : " << format_ipv4(table.local_address) << " "
        << "Local Mask : " << format_ipv4(table.local_mask) << std::endl;
    for (unsigned slot = 0; slot < table.count && slot < DEVICE_SLOTS; ++slot) {
        const DeviceRecord& record = table.slots[slot];
        out << HYPHEN_LINE << std::endl;
        out << "Device Number: " << slot << std::endl;
        out << "UID : " << std::hex << record_uid(record) << std::dec << std::endl;
        out << "IP : " << format_ipv4(record_address(record)) << std::endl;
        out << "Mask : " << format_ipv4(record_mask(record)) << std::endl;
        out << HYPHEN_LINE << std::endl;
    }
    return 0;
}

}  // namespace devip
