// Terminal detection and durable writes on POSIX.

#include <unistd.h>

#include "platform/platform.hpp"

namespace devip::platform {

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

int flush_to_disk(std::FILE* file) {
    if (std::fflush(file) != 0) {
        return 1;
    }
    return fsync(fileno(file)) == 0 ? 0 : 1;
}

}  // namespace devip::platform
