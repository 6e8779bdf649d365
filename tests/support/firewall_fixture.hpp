#pragma once

// A Windows Firewall as COM would describe it, for the suites that judge it.

#include "platform/platform.hpp"

namespace devip::testing {

// On for the public profile (the active one) and for the private one, off
// for the domain's; inbound blocked by default; no rules.
inline platform::FirewallState firewall_on_for_public() {
    platform::FirewallState firewall;
    firewall.applies = true;
    firewall.known = true;
    firewall.rules_known = true;
    firewall.program = R"(C:\devip\devipctl.exe)";
    firewall.profiles = {{platform::PROFILE_DOMAIN, false, false, true},
                         {platform::PROFILE_PRIVATE, true, false, true},
                         {platform::PROFILE_PUBLIC, true, true, true}};
    return firewall;
}

}  // namespace devip::testing
