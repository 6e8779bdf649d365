#include "ctl/core/advice.hpp"

#include "common/protocol.hpp"
#include "ctl/core/input.hpp"
#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

// A UID mistyped by more is more likely another device than a typo.
constexpr std::size_t UID_TYPO_EDITS = 2;

}  // namespace

bool outcome_failed(Outcome outcome) { return outcome_entry(outcome).gravity > 0; }

std::string holders_text(const std::vector<platform::PortHolder>& holders) {
    std::string text;
    for (const auto& holder : holders) {
        text += (text.empty() ? "" : ", ") + holder.name + " (pid " + std::to_string(holder.pid) + ")";
    }
    return text;
}

std::string port_holders_text(std::uint16_t port) { return holders_text(platform::udp_port_holders(port)); }

std::string tcp_port_holders_text(std::uint16_t port) {
    return holders_text(platform::tcp_port_holders(port));
}

std::string nearest_uid(std::uint64_t uid, const std::vector<HeardDevice>& heard) {
    std::vector<std::string> uids;
    uids.reserve(heard.size());
    for (const auto& device : heard) {
        uids.push_back(uid_text(device.uid));
    }
    return nearest_word(uid_text(uid), uids, UID_TYPO_EDITS);
}

AdviceFacts not_found_facts(std::uint64_t uid, const std::vector<HeardDevice>& heard,
                            const std::vector<LocalInterface>& interfaces, std::uint32_t window_ms) {
    AdviceFacts facts;
    facts.listened = interface_names(interfaces);
    facts.window_ms = window_ms;
    facts.nearest_uid = nearest_uid(uid, heard);
    return facts;
}

void advise(ChangeOutcome& change, AdviceFacts facts) {
    if (!outcome_failed(change.outcome)) {
        change.advice.clear();
        return;
    }
    if (facts.interface.empty()) {
        facts.interface = change.interface;
    }
    if (change.outcome == Outcome::local && facts.port == 0 && !change.orders.empty() &&
        change.orders.back().report.local_failure == LocalFailure::port_held) {
        facts.port = COMMAND_PORT;
        facts.holders = port_holders_text(COMMAND_PORT);
    }
    change.advice = advice_text(change.outcome, facts);
}

}  // namespace devip::ctl
