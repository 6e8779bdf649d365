#include "commands/config_command.hpp"

#include <algorithm>

#include "common/byte_order.hpp"

namespace devip {

ConfigCommand make_config_command(std::uint8_t code, std::uint8_t status, std::uint64_t device_uid) {
    ConfigCommand command;
    command.bytes[COMMAND_CODE_OFFSET] = code;
    command.bytes[COMMAND_STATUS_OFFSET] = status;
    write_u64_le(command.bytes.data(), command.bytes.size(), COMMAND_UID_OFFSET, device_uid);
    return command;
}

void set_command_address(ConfigCommand& command, const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    std::copy(address.begin(), address.end(), command.bytes.begin() + COMMAND_ADDRESS_OFFSET);
    std::copy(mask.begin(), mask.end(), command.bytes.begin() + COMMAND_MASK_OFFSET);
}

int decode_config_command(const std::vector<std::uint8_t>& message, ConfigFields& fields) {
    if (message.size() < CONFIG_COMMAND_SIZE) {
        return 1;
    }
    fields.code = message[COMMAND_CODE_OFFSET];
    fields.status = static_cast<std::int8_t>(message[COMMAND_STATUS_OFFSET]);
    read_u64_le(message.data(), message.size(), COMMAND_UID_OFFSET, fields.device_uid);
    std::copy_n(message.begin() + COMMAND_ADDRESS_OFFSET, 4, fields.address.begin());
    std::copy_n(message.begin() + COMMAND_MASK_OFFSET, 4, fields.mask.begin());
    return 0;
}

int outcome_to_result(int outcome) {
    if (outcome > 0) {
        return outcome + 10063;
    }
    if (outcome < 0) {
        return -outcome + 10070;
    }
    return 0;
}

}  // namespace devip
