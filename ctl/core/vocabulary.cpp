/*
 * Holds the fixed tables of exit statuses, outcomes and conflicts, and turns them into help text,
 * advice lines and one JSON record. An outcome is looked up by using its enum value as an index,
 * so the order of the rows is part of the contract with the header. advice_text puts a sentence
 * built from the failure's facts in place of a row's general advice when it has the facts for it.
 * exit_statuses_text and vocabulary_json walk the same tables, so an edited row shows in both. The
 * tables are constant, and the functions can be called in any order.
 */
#include "ctl/core/vocabulary.hpp"

#include <algorithm>
#include <vector>

#include "common/version.hpp"
#include "ctl/core/report.hpp"

namespace devip::ctl {

// Help and JSON print the rows in this order, so they stay ascending. The header repeats the size
// 8: raising it without adding a row would leave null pointers that wrapped turns into a
// std::string.
const ExitStatusEntry EXIT_STATUSES[8] = {
    {EXIT_OK, "ok", "done, and verified where that can be (root IP and DHCP on are not announced)"},
    {EXIT_REFUSED, "refused", "the device refused the order (it answered a non-zero status)"},
    {EXIT_USAGE, "bad_input", "bad usage or input; nothing was sent"},
    {EXIT_NOT_FOUND, "not_found", "device not found; for list: no device, or fewer than --until"},
    {EXIT_ENVIRONMENT, "local",
     "local trouble: no IPv4 interface, a port held by another program, a socket that cannot be bound, "
     "a log that cannot be written; doctor: a check failed"},
    {EXIT_UNVERIFIED, "not_verified",
     "the order was confirmed, but the device never announced the new settings"},
    {EXIT_NO_ANSWER, "no_answer",
     "no answer: the order was not delivered, or its reply was lost and the change was not seen in the "
     "announcements (retrying may help)"},
    {EXIT_INTERRUPTED, "interrupted",
     "stopped by SIGINT or SIGTERM: what was in flight finished, nothing new started; a second signal "
     "aborts at once"},
};

// A row's position must equal its enumerator's value, because outcome_entry indexes with it. The
// non-zero gravities are all different, which gives by_gravity one fixed order; a new graded
// outcome needs a rank of its own.
const OutcomeEntry OUTCOMES[OUTCOME_COUNT] = {
    {Outcome::done, "done", EXIT_OK, 0,
     "every order taken, and the address seen in the announcements where it can be", ""},
    {Outcome::unchanged, "unchanged", EXIT_OK, 0, "the device already announces it; nothing sent", ""},
    {Outcome::refused, "refused", EXIT_REFUSED, 2, "the device answered a non-zero status",
     "the device refused the value: compare it with what the device announces now (devipctl list) and "
     "what it accepts"},
    {Outcome::no_answer, "no_answer", EXIT_NO_ANSWER, 3,
     "not delivered, or the reply lost and the change not seen",
     "check the cable and the interface the device was heard on, then run devipctl doctor; retrying may "
     "help"},
    {Outcome::not_verified, "not_verified", EXIT_UNVERIFIED, 4,
     "confirmed, but the device never announced the new settings",
     "the device confirmed the order: rescan in a few seconds (devipctl list), or check whether DHCP "
     "moved it"},
    {Outcome::not_found, "not_found", EXIT_NOT_FOUND, 5, "the device was not heard",
     "check the interfaces listened on (--interface), listen longer (--window), and the UID against "
     "devipctl list"},
    {Outcome::not_started, "not_started", EXIT_INTERRUPTED, 0,
     "not sent: a dry run's row to change, or a row the run did not get to after local trouble",
     "nothing was sent: mend what stopped the run, then run it again"},
    {Outcome::local, "local", EXIT_ENVIRONMENT, 1,
     "this side could not send: no interface, a port held, no socket, a --log line not written",
     "end the program that holds the port (devipctl doctor names it) or wait for it; serve takes another "
     "port with --port"},
    {Outcome::stopped, "stopped", EXIT_INTERRUPTED, 0,
     "a stop (SIGINT, SIGTERM) came before it started; not sent", "nothing was sent: run it again"},
};

// Kept in the enum's order, as the header promises. The name is what scripts read in the JSON
// record, the explanation is for people.
const ConflictEntry CONFLICTS[CONFLICT_COUNT] = {
    {Conflict::duplicate_ip, "duplicate_ip", "another device announces the same IP address",
     Severity::problem},
    {Conflict::local_address, "local_address", "the device's IP address is one of this PC's own",
     Severity::problem},
    {Conflict::no_local_subnet, "no_local_subnet",
     "no interface of this PC shares the device's subnet; devipctl's orders still reach it, ordinary IP "
     "traffic does not (set-ip can move it)",
     Severity::note},
    {Conflict::duplicate_uid, "duplicate_uid",
     "the UID is announced on two interfaces or from two addresses: a cloned or forged device; changes to "
     "it are refused unless --interface picks one",
     Severity::problem},
};

// No bounds check: the value must be one of the enumerators. Outcome::not_found is 5 and so picks
// the sixth row. The reference points into a static table and stays valid for the whole run.
const OutcomeEntry& outcome_entry(Outcome outcome) { return OUTCOMES[static_cast<std::size_t>(outcome)]; }

// Whatever is not a problem reads as "note", so a third severity would need its own branch here.
const char* severity_name(Severity severity) { return severity == Severity::problem ? "problem" : "note"; }

const char* devip_version() { return DEVIP_VERSION; }

// A case that lacks its deciding fact breaks out of the switch and gets the general advice of the
// table, as do the outcomes without a case.
std::string advice_text(Outcome outcome, const AdviceFacts& facts) {
    switch (outcome) {
        case Outcome::no_answer:
            // With interface "eth1" this reads "check the cable and interface eth1, then run
            // devipctl doctor"; without one it speaks of "the interfaces".
            return "check the cable and " +
                   (facts.interface.empty() ? std::string("the interfaces")
                                            : "interface " + facts.interface) +
                   ", then run devipctl doctor; retrying may help";
        case Outcome::not_found:
            // Without the list of interfaces the sentence below would show an empty pair of
            // brackets, so the general advice is used.
            if (facts.listened.empty()) {
                break;
            }
            // With "eth1, eth2" and 2000 this gives "check the interfaces listened on (eth1, eth2;
            // --interface chooses), and listen longer than 2000 ms (--window)". The question about
            // a similar UID comes first, and only when there is one.
            return (facts.nearest_uid.empty() ? std::string() : "did you mean " + facts.nearest_uid + "? ") +
                   "check the interfaces listened on (" + facts.listened +
                   "; --interface chooses), and listen longer than " + std::to_string(facts.window_ms) +
                   " ms (--window)";
        case Outcome::local:
            // Port 0 is the default of AdviceFacts: the local trouble was not a known held port,
            // so naming one would mislead.
            if (facts.port == 0) {
                break;
            }
            return "end " + (facts.holders.empty() ? std::string("the program") : facts.holders) +
                   " holding port " + std::to_string(facts.port) + " or wait for it, then run it again" +
                   (facts.serve ? "; or serve on another port with --port P (--port 0: one the system picks)"
                                : "");
        default:
            break;
    }
    // An empty string for done and unchanged, whose rows have no advice.
    return outcome_entry(outcome).advice;
}

namespace {

// The outcomes that decide apply's exit status, the gravest first.
std::vector<const OutcomeEntry*> by_gravity() {
    // Holds pointers into the static OUTCOMES, so they outlive this function.
    std::vector<const OutcomeEntry*> graded;
    for (const auto& entry : OUTCOMES) {
        if (entry.gravity > 0) {
            graded.push_back(&entry);
        }
    }
    // Rank 1 is the gravest, hence the ascending sort.
    std::sort(graded.begin(), graded.end(),
              [](const OutcomeEntry* a, const OutcomeEntry* b) { return a->gravity < b->gravity; });
    return graded;
}

// `text` as lines of at most `width` columns, the first after `lead`, the others after as many spaces.
std::string wrapped(const std::string& lead, const std::string& text, std::size_t width) {
    const std::string indent(lead.size(), ' ');
    std::string out = lead;
    std::size_t column = lead.size();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        end = end == std::string::npos ? text.size() : end;
        const std::string word = text.substr(start, end - start);
        // The 1 is the space before the word. At width 20 and column 10, a word of 9 fits (20) and
        // one of 10 moves down (21). A line that holds no word yet takes the next one whatever its
        // length, so an overlong word exceeds the width instead of looping.
        if (column > lead.size() && column + 1 + word.size() > width) {
            out += "\n" + indent;
            column = indent.size();
        } else if (column > lead.size()) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        // After the last word this lands one past the size, which ends the loop.
        start = end + 1;
    }
    return out + "\n";
}

}  // namespace

std::string exit_statuses_text(std::size_t width) {
    std::string text = "Exit status:\n";
    for (const auto& entry : EXIT_STATUSES) {
        // The lead sets the indent of the continuation lines: 5 columns for status 0, 7 for 130.
        text += wrapped("  " + std::to_string(entry.status) + "  ", entry.meaning, width);
    }
    std::string order;
    for (const OutcomeEntry* entry : by_gravity()) {
        // Gravities 1 to 5 give "4, 1, 6, 5, 3".
        order += (order.empty() ? "" : ", ") + std::to_string(entry->exit_status);
    }
    const auto last = order.rfind(", ");
    if (last != std::string::npos) {
        // Replaces the two characters of the last separator, giving "4, 1, 6, 5, then 3".
        order.replace(last, 2, ", then ");
    }
    return text + wrapped("", "apply exits with the gravest class among its rows: " + order + ".", width);
}

nlohmann::ordered_json vocabulary_json() {
    nlohmann::ordered_json record = record_head("version");
    record["version"] = DEVIP_VERSION;
    // ordered_json keeps its keys in a vector, so adding a key to the record may move the earlier
    // values. Each such reference must be finished with before the next key is added.
    auto& statuses = record["exit_statuses"] = nlohmann::ordered_json::array();
    for (const auto& entry : EXIT_STATUSES) {
        statuses.push_back({{"status", entry.status}, {"name", entry.name}, {"meaning", entry.meaning}});
    }
    auto& outcomes = record["outcomes"] = nlohmann::ordered_json::array();
    for (const auto& entry : OUTCOMES) {
        outcomes.push_back({{"outcome", entry.name},
                            {"exit_status", entry.exit_status},
                            {"gravity", entry.gravity},
                            {"meaning", entry.meaning},
                            {"advice", entry.advice}});
    }
    auto& conflicts = record["conflicts"] = nlohmann::ordered_json::array();
    for (const auto& entry : CONFLICTS) {
        conflicts.push_back({{"conflict", entry.name},
                             {"explanation", entry.explanation},
                             {"severity", severity_name(entry.severity)}});
    }
    record["plan_columns"] = std::vector<std::string>(std::begin(PLAN_COLUMNS), std::end(PLAN_COLUMNS));
    // A count, not a list: the first 3 of plan_columns, which are uid, ip and mask.
    record["plan_required_columns"] = PLAN_REQUIRED_COLUMNS;
    record["plan_ignored_columns"] =
        std::vector<std::string>(std::begin(PLAN_IGNORED_COLUMNS), std::end(PLAN_IGNORED_COLUMNS));
    // These keys are read by other languages' front ends, so renaming one breaks them even though
    // the C++ still builds.
    record["defaults"] = {{"list_window_ms", LIST_WINDOW_MS},
                          {"verify_ms", VERIFY_WINDOW_MS},
                          {"vanish_ms", VANISH_MS},
                          {"max_window_ms", MAX_WINDOW_MS},
                          {"apply_jobs", APPLY_JOBS},
                          {"apply_max_jobs", APPLY_MAX_JOBS},
                          {"stale_periods", STALE_PERIODS},
                          {"stale_min_ms", STALE_MIN_MS},
                          {"stale_unknown_ms", STALE_UNKNOWN_MS}};
    return record;
}

}  // namespace devip::ctl
