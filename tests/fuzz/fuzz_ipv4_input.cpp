// What the operator types for an address or mask.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "console/dialogues.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    devip::Ipv4Bytes address{1, 2, 3, 4};
    if (!devip::parse_ipv4_input(text, address) && address != devip::Ipv4Bytes{1, 2, 3, 4}) {
        std::abort();  // a rejected text must leave the output alone
    }
    return 0;
}
