#pragma once

// What to do next after a failure: the facts that a run knows (where the
// device was heard, who holds a port, which UIDs were heard instead) filled
// into the vocabulary's advice (advice_text), for every front end.

#include <cstdint>
#include <string>
#include <vector>

#include "ctl/core/change.hpp"
#include "ctl/core/listener.hpp"
#include "ctl/core/vocabulary.hpp"

// Declared only: the front ends that include this need no more of the platform layer.
namespace devip::platform {
struct PortHolder;
}  // namespace devip::platform

namespace devip::ctl {

// True for the outcomes that are failures: those with a gravity.
bool outcome_failed(Outcome outcome);

// `holders` in words, "devip (pid 42), devip (pid 43)"; empty when there are none.
std::string holders_text(const std::vector<platform::PortHolder>& holders);

// The processes that hold UDP `port`, in holders_text's words; empty when none can be seen.
std::string port_holders_text(std::uint16_t port);

// The processes that listen on TCP `port` (serve's), in holders_text's words; empty when none can be seen.
std::string tcp_port_holders_text(std::uint16_t port);

// A heard UID one or two characters from `uid`, as listed; empty when there is none.
std::string nearest_uid(std::uint64_t uid, const std::vector<HeardDevice>& heard);

// The facts of a device not found: the interfaces listened on, the window and a near UID.
AdviceFacts not_found_facts(std::uint64_t uid, const std::vector<HeardDevice>& heard,
                            const std::vector<LocalInterface>& interfaces, std::uint32_t window_ms);

// Fills `change.advice` for a failed change from `facts` and the change's own
// (its interface, a held command port); clears it for any other outcome.
void advise(ChangeOutcome& change, AdviceFacts facts = {});

}  // namespace devip::ctl
