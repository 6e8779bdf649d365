// Terminal detection and durable writes through the C runtime.

#include <io.h>

#include "platform/platform.hpp"

namespace devip::platform {

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

void write_error_raw(const char* text, std::size_t size) { _write(2, text, static_cast<unsigned>(size)); }

int flush_to_disk(std::FILE* file) {
    if (std::fflush(file) != 0) {
        return 1;
    }
    return _commit(_fileno(file)) == 0 ? 0 : 1;
}

}  // namespace devip::platform
