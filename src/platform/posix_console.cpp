// The terminal side of the console on POSIX. The wait reads to the end of a
// line, so a piped or closed standard input never blocks it.

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "platform/platform.hpp"

namespace devip::platform {

void clear_console() {
    std::cout.flush();
    if (isatty(STDOUT_FILENO) == 1) {
        std::cout << "\033[H\033[2J" << std::flush;
    }
}

void wait_for_key() {
    std::cout << "Press Enter to continue . . . " << std::flush;
    int c = 0;
    do {
        c = std::cin.get();
    } while (std::cin && c != '\n');
    if (!std::cin) {
        std::cout << '\n' << std::flush;
    }
}

}  // namespace devip::platform
