#include "ctl/core/plan_report.hpp"

#include <string>
#include <utility>

#include "ctl/core/input.hpp"

namespace devip::ctl {

namespace {

using Json = nlohmann::ordered_json;

const char* const NOT_ANNOUNCED_NOTE = "root IP and DHCP are not announced: --force sends them";
const char* const DHCP_ADDRESS_NOTE = "DHCP gives the address, which is not announced: nothing is verified";

Json address_json(const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    return {{"ip", format_ipv4(address)}, {"mask", format_ipv4(mask)}};
}

// What a change sends besides the address: " (dhcp off, root A/M)". A change
// without an address shows DHCP on in its place.
std::string extras_text(const Change& change) {
    std::string extras;
    if (change.dhcp != DhcpWish::keep && change.has_address) {
        extras = change.dhcp == DhcpWish::on ? "dhcp on" : "dhcp off";
    }
    if (change.has_root) {
        extras += (extras.empty() ? "" : ", ") + std::string("root ") +
                  address_mask_text(change.root_address, change.root_mask);
    }
    return extras.empty() ? extras : " (" + extras + ")";
}

// The row's state in the words of devipctl 1.0: applied, unchanged, failed, not-found, not-started.
const char* state_word(Outcome outcome) {
    switch (outcome) {
        case Outcome::done:
            return "applied";
        case Outcome::unchanged:
            return "unchanged";
        case Outcome::not_found:
            return "not-found";
        case Outcome::not_started:
        case Outcome::stopped:
            return "not-started";
        default:
            break;
    }
    return "failed";
}

std::size_t failed_count(const OutcomeTally& tally) {
    return tally[Outcome::refused] + tally[Outcome::no_answer] + tally[Outcome::not_verified] +
           tally[Outcome::local];
}

}  // namespace

bool sends_unannounced(const Change& change) { return change.has_root || change.dhcp != DhcpWish::keep; }

Description describe_row(const ChangeOutcome& row, bool dry_run) {
    // The line reads: head, what became of the row, the addresses, then how it ended.
    enum Place { HEAD, STATE, ADDRESSES, ENDING };
    const Change& change = row.change;
    const Outcome outcome = row.outcome;
    const bool found = outcome != Outcome::not_found;
    const bool unchanged = outcome == Outcome::unchanged;
    const bool failed = std::string(state_word(outcome)) == "failed";
    // Whether the line shows the move from the address before to the plan's.
    const bool moves = found && !unchanged && (dry_run || outcome != Outcome::not_started);
    std::string state;
    if (dry_run || !found || unchanged) {
        state = !found ? "not found" : unchanged ? "unchanged " : "change ";
    } else if (outcome == Outcome::not_started) {
        state = "not started (stopped)";
    } else if (outcome == Outcome::done) {
        state = "applied ";
    } else {
        state = "failed: " +
                (outcome == Outcome::not_verified ? std::string() : action_name(row.decisive_action) + " ");
    }
    const std::string within = " within " + duration_text(row.verify_window_ms);
    std::string ending;
    if (!dry_run && failed) {
        ending = outcome == Outcome::not_verified
                     ? " confirmed, but not announced" + within
                     : ": " + describe_outcome(row) +
                           (row.verified == Verified::no ? ", and not announced" + within : "");
    }
    const bool dhcp_note = found && !change.has_address;
    const bool note = (unchanged && sends_unannounced(change)) || dhcp_note;
    const char* const note_words = dhcp_note ? DHCP_ADDRESS_NOTE : NOT_ANNOUNCED_NOTE;
    const std::string after_text =
        change.has_address ? address_mask_text(change.address, change.mask) : "DHCP";
    Description fields = {
        {"line", change.line, "line " + std::to_string(change.line) + " ", HEAD},
        {"uid", uid_text(change.uid), uid_text(change.uid) + ": ", HEAD},
    };
    if (dry_run) {
        fields.push_back({"plan", unchanged ? "unchanged" : !found ? "not-found" : "change", state, STATE});
    } else {
        fields.push_back({"result", row.result});
        fields.push_back({"state", state_word(outcome), state, STATE});
        fields.push_back({"outcome", outcome_name(outcome)});
    }
    const Description facts = {
        {"before", found ? address_json(row.before_address, row.before_mask) : Json(nullptr),
         moves ? address_mask_text(row.before_address, row.before_mask) + " -> " : "", ADDRESSES},
        {"after", change.has_address ? address_json(change.address, change.mask) : Json(nullptr),
         moves || unchanged ? after_text : "", ADDRESSES},
        {"dhcp",
         change.dhcp == DhcpWish::keep ? Json(nullptr) : Json(change.dhcp == DhcpWish::on ? "on" : "off")},
        // The words of DHCP and the root IP come together: " (dhcp off, root A/M)".
        {"root", change.has_root ? address_json(change.root_address, change.root_mask) : Json(nullptr),
         moves ? extras_text(change) : "", ADDRESSES},
        {"interface", found ? Json(row.interface) : Json(nullptr),
         dry_run && moves ? " on " + row.interface : "", ADDRESSES},
        {"local_ip", found ? Json(row.local_ip) : Json(nullptr)},
        {"note", note ? Json(note_words) : Json(nullptr), note ? std::string(" (") + note_words + ")" : "",
         ADDRESSES},
    };
    fields.insert(fields.end(), facts.begin(), facts.end());
    if (!dry_run) {
        const Description ended = {
            {"reason",
             !failed ? Json(nullptr)
             : outcome == Outcome::not_verified
                 ? Json("not announced")
                 : Json(action_name(row.decisive_action) + ": " + describe_outcome(row)),
             ending, ENDING},
            {"verified",
             row.verified == Verified::not_applicable ? Json(nullptr) : Json(row.verified == Verified::yes),
             outcome == Outcome::done && row.verified == Verified::yes
                 ? ", verified in " + duration_text(row.verify_ms)
                 : "",
             ENDING},
            {"reply_lost", row.reply_lost,
             outcome == Outcome::done && row.reply_lost
                 ? " (a reply was lost; the announcement shows the change)"
                 : "",
             ENDING},
            {"elapsed_ms", row.elapsed_ms},
        };
        fields.insert(fields.end(), ended.begin(), ended.end());
        if (!row.advice.empty()) {
            fields.push_back({"advice", row.advice});
        }
    }
    return fields;
}

std::string row_plan_text(const ChangeOutcome& row) { return as_text(describe_row(row, true)); }

std::string row_outcome_text(const ChangeOutcome& row) { return as_text(describe_row(row, false)); }

nlohmann::ordered_json row_json(const ChangeOutcome& row, bool dry_run) {
    return as_json("plan_row", describe_row(row, dry_run));
}

std::string tally_text(const OutcomeTally& tally) {
    std::string text = "applied " + std::to_string(tally[Outcome::done]) + ", unchanged " +
                       std::to_string(tally[Outcome::unchanged]) + ", failed " +
                       std::to_string(failed_count(tally)) + ", not found " +
                       std::to_string(tally[Outcome::not_found]);
    std::string classes;
    for (const auto& [outcome, words] :
         {std::pair{Outcome::refused, "refused"}, std::pair{Outcome::no_answer, "no answer"},
          std::pair{Outcome::not_verified, "not verified"}, std::pair{Outcome::local, "local trouble"}}) {
        if (tally[outcome] != 0) {
            classes +=
                (classes.empty() ? "" : ", ") + std::string(words) + " " + std::to_string(tally[outcome]);
        }
    }
    if (!classes.empty()) {
        text += " (" + classes + ")";
    }
    // Stopped rows are rows not started too.
    if (const std::size_t left = tally[Outcome::not_started] + tally[Outcome::stopped]; left != 0) {
        text += ", not started " + std::to_string(left);
    }
    return text;
}

nlohmann::ordered_json summary_json(const OutcomeTally& tally, bool interrupted, const ApplyTiming& timing) {
    Json summary = record_head("summary");
    summary["dry_run"] = false;
    summary["summary"] = {{"applied", tally[Outcome::done]},
                          {"unchanged", tally[Outcome::unchanged]},
                          {"failed", failed_count(tally)},
                          {"not_found", tally[Outcome::not_found]},
                          {"not_started", tally[Outcome::not_started] + tally[Outcome::stopped]},
                          {"interrupted", interrupted},
                          {"stopped", tally[Outcome::stopped]}};
    Json outcomes = Json::object();
    for (const Outcome outcome :
         {Outcome::done, Outcome::unchanged, Outcome::refused, Outcome::no_answer, Outcome::not_verified,
          Outcome::not_found, Outcome::not_started, Outcome::local, Outcome::stopped}) {
        outcomes[outcome_name(outcome)] = tally[outcome];
    }
    summary["outcomes"] = outcomes;
    summary["scan_ms"] = timing.scan_ms;
    summary["exchange_ms"] = timing.exchange_ms;
    summary["elapsed_ms"] = timing.elapsed_ms;
    return summary;
}

std::string plan_tally_text(const OutcomeTally& tally) {
    // A row to change waits, not started, until the dry run ends.
    return "change " + std::to_string(tally[Outcome::not_started]) + ", unchanged " +
           std::to_string(tally[Outcome::unchanged]) + ", not found " +
           std::to_string(tally[Outcome::not_found]);
}

nlohmann::ordered_json plan_summary_json(const OutcomeTally& tally) {
    Json summary = record_head("summary");
    summary["dry_run"] = true;
    // A row to change waits, not started, until the dry run ends.
    summary["plan"] = {{"change", tally[Outcome::not_started]},
                       {"unchanged", tally[Outcome::unchanged]},
                       {"not_found", tally[Outcome::not_found]}};
    return summary;
}

}  // namespace devip::ctl
