// devip-lab-order: sends one configuration order with the project's own
// commands, from the PC namespace of the lab, and prints "result CODE".
//
//   devip-lab-order LOCAL_ADDRESS UID ip|root ADDRESS MASK [RETRY_MS]
//   devip-lab-order LOCAL_ADDRESS UID dhcp-on|dhcp-off [RETRY_MS]
//
// RETRY_MS shortens every wait of the exchange (the reply wait is four of
// them, as with the real values); without it the real values apply.

#include <asio/ip/address_v4.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "commands/commands.hpp"

namespace {

int usage() {
    std::cerr << "usage: devip-lab-order LOCAL_ADDRESS UID ip|root ADDRESS MASK [RETRY_MS]\n"
                 "       devip-lab-order LOCAL_ADDRESS UID dhcp-on|dhcp-off [RETRY_MS]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3) {
        return usage();
    }
    const std::uint64_t uid = std::stoull(args[1], nullptr, 16);
    const std::string& kind = args[2];
    devip::ConfigCommand order;
    std::size_t next = 3;
    if (kind == "ip" || kind == "root") {
        devip::Ipv4Bytes address{};
        devip::Ipv4Bytes mask{};
        if (args.size() < 5 || devip::parse_ipv4(args[3], address) != 0 ||
            devip::parse_ipv4(args[4], mask) != 0) {
            return usage();
        }
        order = kind == "ip" ? devip::ip_order(uid, address, mask) : devip::root_ip_order(uid, address, mask);
        next = 5;
    } else if (kind == "dhcp-on" || kind == "dhcp-off") {
        order = devip::dhcp_order(uid, kind == "dhcp-off");
    } else {
        return usage();
    }
    devip::CommandSettings settings;
    if (args.size() > next) {
        const auto retry_ms = static_cast<std::uint32_t>(std::stoul(args[next]));
        settings.data_timeout_ms = retry_ms;
        settings.retry_timeout_ms = retry_ms;
        settings.reply_timeout_ms = 4 * retry_ms;
    }
    std::cout << "result " << devip::run_config_command(order, {args[0]}, settings) << std::endl;
    return 0;
}
