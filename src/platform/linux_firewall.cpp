// Linux has no firewall that decides by program and network category, and
// no categories: netfilter's rules are the administrator's own.

#include "platform/platform.hpp"

namespace devip::platform {

FirewallState read_firewall() { return {}; }

NetworkCategories read_network_categories() { return {}; }

std::string expanded_environment(const std::string& text) { return text; }

}  // namespace devip::platform
