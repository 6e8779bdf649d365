// dotted_to_u32 on any bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "discovery/local_interfaces.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The explicit size lets zero bytes through to the parser, and volatile keeps the unused
    // result from being optimised away.
    volatile std::uint32_t value =
        devip::dotted_to_u32(std::string(reinterpret_cast<const char*>(data), size));
    static_cast<void>(value);
    return 0;
}
