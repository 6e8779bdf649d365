#pragma once

#include <iosfwd>

#include "discovery/device_table.hpp"

namespace devip {

enum OperatingMode : int {
    MODE_SET_IP = 0,
    MODE_DHCP = 1,
    MODE_ROOT_IP = 2,
    MODE_HELP = 3,
};

constexpr unsigned RESCAN_WAIT_MS = 3000;

// A configuration mode's dialogue (console/dialogues.hpp): DIALOGUE_AGAIN to
// rescan and go on, anything else to stop.
using ModeDialogue = int (*)();

// The mode that the first command-line word selects (exact, whole word).
OperatingMode select_mode(int argc, const char* const* argv);

// The program: selects the mode and runs it. Always returns 0.
int run_program(int argc, const char* const* argv);

// Prints the four help lines. Returns 0.
int print_help();

// One configuration mode's loop: banner (or nullptr), list, dialogue, wait,
// clear, rescan, until the dialogue says stop or the first scan finds nothing.
// Returns 0.
int run_mode(const char* banner, ModeDialogue dialogue);

// Scans into the process-wide table and prints it. Returns 0 when the table
// holds devices, 1 when the scan left a count of 0.
int show_devices();

// Prints `table` as show_devices does after its scan. Returns 0, or 1 when its count is 0.
int print_device_table(std::ostream& out, const DeviceTable& table);

}  // namespace devip
