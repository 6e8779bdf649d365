#include "common/error_line.hpp"

#include <iostream>

namespace devip {

void report_error(const std::string& what, const std::string& reason) {
    write_error_line("devip: " + what + ": " + reason);
}

void write_error_line(std::string line) {
    line += '\n';
    // One call: a stream writes each << piece separately, and another
    // thread's line could land between them.
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
}

}  // namespace devip
