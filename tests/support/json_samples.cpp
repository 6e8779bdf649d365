#include "support/json_samples.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace devip::testing {

void keep_json_sample(const std::string& line) {
    const char* path = std::getenv("DEVIP_JSON_SAMPLES");
    if (path == nullptr || *path == '\0') {
        return;
    }
    // One write in append mode per line: suites that run side by side keep whole lines.
    const std::string text = line + "\n";
    std::FILE* file = std::fopen(path, "ab");
    const bool written = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const bool closed = file != nullptr && std::fclose(file) == 0;
    if (!written || !closed) {
        ADD_FAILURE() << "cannot append a JSON sample to " << path;
    }
}

}  // namespace devip::testing
