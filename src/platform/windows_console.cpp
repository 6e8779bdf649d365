// The command processor clears the console and waits for a key; their
// results are not looked at.

#include <cstdlib>
#include <iostream>

#include "platform/platform.hpp"

namespace devip::platform {

void clear_console() {
    std::cout.flush();
    static_cast<void>(std::system("cls"));
}

void wait_for_key() {
    std::cout.flush();
    static_cast<void>(std::system("pause"));
}

}  // namespace devip::platform
