#include "console/dialogues.hpp"

#include "console/modes.hpp"

namespace devip {

// The configuration commands are not wired to the console yet: each mode lists
// the devices once and ends.
int set_ip_dialogue() { return DIALOGUE_STOP; }
int root_ip_dialogue() { return DIALOGUE_STOP; }
int dhcp_dialogue() { return DIALOGUE_STOP; }

}  // namespace devip
