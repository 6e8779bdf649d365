// The mask lookup's parse of an interface text. The first line is the address.

#include <cstddef>
#include <cstdint>
#include <string>

#include "discovery/local_interfaces.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t line_end = input.find('\n');
    const std::string address = input.substr(0, line_end);
    const std::string text = line_end == std::string::npos ? std::string() : input.substr(line_end + 1);
    std::uint32_t mask = 0;
    devip::find_subnet_mask(text, address, mask);
    return 0;
}
