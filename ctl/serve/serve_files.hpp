#pragma once

// The page's files (ctl/serve/web/), carried in the binary: cmake/embed-files.cmake
// writes their bytes into a generated source at build time.

#include <cstddef>
#include <string>

namespace devip::ctl {

struct EmbeddedFile {
    const char* name;  // the file's base name, as the page asks for it
    const unsigned char* data;
    std::size_t size;
};

extern const EmbeddedFile EMBEDDED_FILES[];
extern const std::size_t EMBEDDED_FILE_COUNT;

// The embedded file called `name`, or nullptr.
const EmbeddedFile* find_embedded_file(const std::string& name);

}  // namespace devip::ctl
