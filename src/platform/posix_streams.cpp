// Terminal detection and durable writes on POSIX.

#include <unistd.h>

#include "platform/platform.hpp"

namespace devip::platform {

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

void write_error_raw(const char* text, std::size_t size) {
    // Nothing to do when standard error is gone; the result is ours to drop.
    [[maybe_unused]] const auto written = write(STDERR_FILENO, text, size);
}

int flush_to_disk(std::FILE* file) {
    if (std::fflush(file) != 0) {
        return 1;
    }
    return fsync(fileno(file)) == 0 ? 0 : 1;
}

}  // namespace devip::platform
