// The commands' reading of a device's reply record, of any length.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "commands/config_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> reply(data, data + size);
    devip::ConfigFields fields;
    if (devip::decode_config_command(reply, fields) == 0) {
        const int result = devip::outcome_to_result(fields.status);
        if (fields.status != 0 && (result < 10064 || result > 10198)) {
            std::abort();
        }
    }
    return 0;
}
