// Reading a whole input through the C++ streams; Windows has no poll on a
// console or pipe handle, so a stop is heard once the input has come.

#include <fstream>
#include <iostream>

#include "platform/platform.hpp"

namespace devip::platform {

int read_whole_input(const std::string& path, std::size_t limit, bool (*stopped)(), std::string& text,
                     std::string& error) {
    std::ifstream file;
    if (path != "-") {
        file.open(path, std::ios::binary);
        if (!file) {
            error = path + ": cannot open";
            return READ_FAILED;
        }
    }
    std::istream& in = path == "-" ? std::cin : file;
    std::string read_so_far;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        if (stopped != nullptr && stopped()) {
            return READ_STOPPED;
        }
        if (read_so_far.size() + static_cast<std::size_t>(in.gcount()) > limit) {
            return READ_TOO_LARGE;
        }
        read_so_far.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        error = path + ": cannot read";
        return READ_FAILED;
    }
    text = std::move(read_so_far);
    return READ_OK;
}

}  // namespace devip::platform
