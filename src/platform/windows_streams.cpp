// Terminal detection and durable writes through the C runtime.

#include <io.h>

#include "platform/platform.hpp"

namespace devip::platform {

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

int flush_to_disk(std::FILE* file) {
    if (std::fflush(file) != 0) {
        return 1;
    }
    return _commit(_fileno(file)) == 0 ? 0 : 1;
}

}  // namespace devip::platform
