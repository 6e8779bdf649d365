#pragma once

namespace devip {

// The configuration modes' dialogues. Each returns DIALOGUE_AGAIN or DIALOGUE_STOP.
int set_ip_dialogue();
int root_ip_dialogue();
int dhcp_dialogue();

}  // namespace devip
