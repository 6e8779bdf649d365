/*
 * Carries a plan of device addresses from its text to the wire and reports on each row. The text
 * is read and checked as a whole, one scan of announcements shows what the devices hold now, and
 * the difference becomes a list of ChangeOutcome rows that the engine updates in place. A row's
 * outcome steers what follows: not_started marks work for the engine, and the other states are
 * already settled. Lines, JSON records, counts and exit status all derive from those rows. Checks
 * that can reject the plan come before the first order, so a rejected plan changes no device.
 */
#include "ctl/commands/apply.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <ostream>
#include <set>
#include <sstream>

#include "ctl/core/board.hpp"
#include "ctl/core/engine.hpp"
#include "ctl/core/order_log.hpp"
#include "ctl/core/stop.hpp"
#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

using Json = nlohmann::ordered_json;

const char* const NOT_ANNOUNCED_NOTE = "root IP and DHCP are not announced: --force sends them";

// Each inner pair starts with a string, so nlohmann builds an object from the braces, not an
// array. ordered_json keeps "ip" ahead of "mask".
Json address_json(const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    return {{"ip", format_ipv4(address)}, {"mask", format_ipv4(mask)}};
}

// Tells whether a row carries orders whose effect the announcements cannot show. It decides both
// which matching rows --force still sends and which ones get the note.
bool sends_unannounced(const Change& change) { return change.has_root || change.dhcp != DhcpWish::keep; }

// What a change sends besides the address: " (dhcp off, root A/M)".
std::string extras_text(const Change& change) {
    std::string extras;
    if (change.dhcp != DhcpWish::keep) {
        extras = change.dhcp == DhcpWish::on ? "dhcp on" : "dhcp off";
    }
    if (change.has_root) {
        extras += (extras.empty() ? "" : ", ") + std::string("root ") +
                  address_mask_text(change.root_address, change.root_mask);
    }
    // With neither DHCP nor root IP the result is empty, without brackets or a leading space, so
    // callers can append it as it is.
    return extras.empty() ? extras : " (" + extras + ")";
}

// The row's state in the words of devipctl 1.0: applied, unchanged, failed, not-found, not-started.
const char* state_word(Outcome outcome) {
    // The default covers refused, no_answer, not_verified and local, the same four that
    // failed_count adds up. describe_row compares against the word "failed", so changing it here
    // changes which rows get a reason.
    switch (outcome) {
        case Outcome::done:
            return "applied";
        case Outcome::unchanged:
            return "unchanged";
        case Outcome::not_found:
            return "not-found";
        case Outcome::not_started:
            return "not-started";
        default:
            break;
    }
    return "failed";
}

// Reads the plan from `path`, or from `in` for "-" when `in` is not the
// process's standard input (tests). Returns an EXIT_ status: EXIT_USAGE with
// `error` for a plan that cannot be read or is too large, EXIT_INTERRUPTED
// for a stop while waiting for it.
int read_plan_text(const std::string& path, std::istream& in, std::string& text, std::string& error) {
    // Compares the stream's identity, not its content: the process's own standard input goes
    // through the platform reader below, which is handed stop_requested and can give up waiting.
    if (path == "-" && &in != &std::cin) {
        std::ostringstream content;
        content << in.rdbuf();
        text = content.str();
        // The comma expression sets the error and yields the status in one go. The size is checked
        // after reading everything; exactly PLAN_MAX_BYTES still passes.
        return text.size() > PLAN_MAX_BYTES ? (error = "plan is larger than 16 MiB", EXIT_USAGE) : EXIT_OK;
    }
    std::string reason;
    switch (platform::read_whole_input(path, PLAN_MAX_BYTES, stop_requested, text, reason)) {
        case platform::READ_OK:
            return EXIT_OK;
        case platform::READ_TOO_LARGE:
            error = "plan " + path + " is larger than 16 MiB";
            return EXIT_USAGE;
        case platform::READ_STOPPED:
            error = "stopped while waiting for plan " + path;
            return EXIT_INTERRUPTED;
        default:
            error = "cannot read plan " + path + " (" + reason + ")";
            return EXIT_USAGE;
    }
}

OutcomeTally tally_of(const std::vector<ChangeOutcome>& rows) {
    OutcomeTally tally;
    for (const auto& row : rows) {
        ++tally[row.outcome];
    }
    return tally;
}

// Sums the failure classes for both the text and the JSON summary. A new failing outcome has to be
// added here, to the classes in tally_text and to the list in summary_json, or the totals stop
// agreeing.
std::size_t failed_count(const OutcomeTally& tally) {
    return tally[Outcome::refused] + tally[Outcome::no_answer] + tally[Outcome::not_verified] +
           tally[Outcome::local];
}

// The braces fill AddressRules by position: allow_link_local first, then force.
AddressRules rules_of(const ApplyRequest& request) { return {request.allow_link_local, request.force}; }

// Lists a plan's refusals on `err` and says that nothing is sent. Returns EXIT_USAGE.
int refuse_plan(const ApplyRequest& request, const std::vector<PlanError>& errors, const std::string& what,
                std::ostream& err) {
    for (const auto& each : errors) {
        err << printable(request.plan_path + ": " + plan_error_text(each)) << '\n';
    }
    // The count is of errors, not rows, and `what` is worded to follow it: "3 address(es) taken in
    // the plan; nothing sent".
    message(err, std::to_string(errors.size()) + " " + what + " in the plan; nothing sent");
    return EXIT_USAGE;
}

// Prints the dry run: each row's plan and the counts. Returns EXIT_OK.
int print_dry_run(const ApplyRequest& request, const std::vector<ChangeOutcome>& rows, std::ostream& out) {
    for (const auto& row : rows) {
        out << (request.json ? json_text(row_json(row, true)) : row_plan_text(row)) << '\n';
    }
    const OutcomeTally tally = tally_of(rows);
    // Under --force this also counts rows whose address already matches but which send root IP or
    // DHCP, since plan_row_changes marks those not_started.
    const std::size_t changes = tally[Outcome::not_started];
    if (request.json) {
        out << json_text(plan_summary_json(tally)) << std::endl;
    } else {
        out << "plan: change " << changes << ", unchanged " << tally[Outcome::unchanged] << ", not found "
            << tally[Outcome::not_found] << std::endl;
    }
    return EXIT_OK;
}

// Everything after the checks: the scan, each row's change, the engine.
int apply_plan(const ApplyRequest& request, const std::vector<PlanRow>& plan_rows,
               const std::vector<LocalInterface>& interfaces, OrderLog& log, std::ostream& out,
               std::ostream& err) {
    // Taken before the listener starts, so scan_ms covers opening it as well as the wait and can
    // come out above window_ms.
    const auto start = std::chrono::steady_clock::now();
    LiveListener listener;
    if (const int listening = start_listening(listener, interfaces, err, "; nothing sent");
        listening != EXIT_OK) {
        return listening;
    }
    if (request.progress) {
        message(err, "looking for " + std::to_string(plan_rows.size()) + " device(s) (up to " +
                         std::to_string(request.window_ms) + " ms)");
    }
    // A set, so a UID counts once however often it appears; the number of rows would be the wrong
    // target for the scan.
    std::set<std::uint64_t> wanted;
    for (const auto& row : plan_rows) {
        wanted.insert(row.uid);
    }
    // Ends the scan early. Devices outside the plan add 0, those in it add 1: with 3 wanted UIDs
    // and 10 devices heard, the wait ends once 3 of the 10 match. This counts on one entry per UID
    // in `devices`. With no wanted UID it holds at once.
    const auto all_heard = [&wanted](const Hearing& so_far) {
        std::size_t heard = 0;
        for (const auto& device : so_far.devices) {
            heard += wanted.count(device.uid);
        }
        return heard == wanted.size();
    };
    const Hearing hearing =
        board_wait(listener.board, all_heard,
                   std::chrono::steady_clock::now() + std::chrono::milliseconds(request.window_ms),
                   [&request] { return stop_asked(request.stop); });
    const std::uint32_t scan_ms = ms_since(start);
    // The wait can end by a stop as well as by the predicate or the deadline, so this comes before
    // the hearing is used. Otherwise devices not yet heard would be reported as not found.
    if (stop_asked(request.stop)) {
        stop_live_listener(listener);
        message(err, "stopped before anything was sent");
        return EXIT_INTERRUPTED;
    }
    std::vector<ChangeOutcome> rows;
    // Compares with what was just heard, so an address held by a device outside the plan rejects
    // the whole plan here, before the first order. A dry run goes through the same check and can
    // end with EXIT_USAGE too.
    if (std::vector<PlanError> taken;
        plan_row_changes(plan_rows, hearing, interfaces, rules_of(request), rows, taken) != 0) {
        stop_live_listener(listener);
        return refuse_plan(request, taken, "address(es) taken", err);
    }
    if (request.dry_run) {
        stop_live_listener(listener);
        return print_dry_run(request, rows, out);
    }

    // Rows print from the engine's hooks, one at a time.
    const auto print_row = [&](const ChangeOutcome& row) {
        // std::endl flushes after each row, so a reader on a pipe sees results while later changes
        // are still running.
        out << (request.json ? json_text(row_json(row, false)) : row_outcome_text(row)) << std::endl;
    };
    std::size_t changes = 0;
    // Settled rows, unchanged or not found, print now, ahead of the engine's results. The rest are
    // counted as the total for the progress line, so output order can differ from plan order.
    for (const auto& row : rows) {
        if (row.outcome == Outcome::not_started) {
            ++changes;
        } else {
            print_row(row);
        }
    }
    EngineSettings settings;
    settings.jobs = request.jobs;
    settings.verify_ms = request.verify_ms;
    // The engine asks the same stop condition as the scan, so a StopCheck given in the request
    // governs both phases.
    settings.stop = [&request] { return stop_asked(request.stop); };
    std::size_t ended = 0;
    // The log's hooks are the base, and the two assignments below add to them. Assigning replaces
    // whatever a hook held before, so a hook that the order log needs must not be overwritten
    // here.
    EngineHooks hooks = order_log_hooks(log, [&err](const std::string& text) { message(err, text); });
    hooks.change_done = [&](const ChangeOutcome& row) {
        ++ended;
        // The progress text has no newline. Returning to column 0 and erasing to the end of the
        // line keeps the row from being printed behind it on a terminal.
        if (request.progress) {
            err << "\r\033[K";
        }
        print_row(row);
    };
    hooks.in_flight = [&](std::size_t count) {
        set_in_flight(static_cast<int>(count));
        if (request.progress) {
            err << "\r\033[K" << ended << "/" << changes << " done, " << count << " in flight" << std::flush;
        }
    };
    // The engine reads the listener's board to verify new addresses, so the listener has to keep
    // running until this returns and is stopped only afterwards. Outcomes are written back into
    // `rows`, which the code below reads again.
    run_changes(rows, core_exchanger(interfaces, true, diagnostic_to(err)), listener.board, settings, hooks);
    stop_live_listener(listener);
    if (request.progress) {
        err << "\r\033[K" << std::flush;
    }
    // Read once and kept, so that the summary and the exit status agree even if a stop arrives
    // between them.
    const bool interrupted = stop_asked(request.stop);
    // Rows still not_started were counted before the run but left unprinted. They print here, so a
    // stopped run still accounts for them.
    for (const auto& row : rows) {
        if (row.outcome == Outcome::not_started) {
            print_row(row);
        }
    }
    const OutcomeTally tally = tally_of(rows);
    if (request.json) {
        ApplyTiming timing;
        timing.scan_ms = scan_ms;
        timing.elapsed_ms = ms_since(start);
        // Exchanges overlap when several jobs run, so this sum can exceed the elapsed time: 4
        // exchanges of 200 ms side by side add up to 800 ms here while the clock moves about 200
        // ms.
        for (const auto& row : rows) {
            for (const auto& order : row.orders) {
                timing.exchange_ms += order.exchange_ms;
            }
        }
        out << json_text(summary_json(tally, interrupted, timing)) << std::endl;
    } else {
        out << tally_text(tally) << (interrupted ? " (interrupted)" : "") << std::endl;
    }
    // A held port would hit many rows alike, so the advice is given for the first such row and the
    // loop ends. The row's last order is the one looked at; the empty() test must come first, as
    // back() on an empty vector is undefined.
    if (tally[Outcome::local] != 0) {
        for (const auto& row : rows) {
            if (row.outcome == Outcome::local && !row.orders.empty() &&
                row.orders.back().report.local_failure == LocalFailure::port_held) {
                message(err, port_trouble(COMMAND_PORT, row.interface));
                break;
            }
        }
    }
    const int status = tally_exit_status(tally, interrupted);
    const bool log_failed =
        std::any_of(rows.begin(), rows.end(), [](const ChangeOutcome& row) { return row.log_failed; });
    // A log that could not be written spoils an otherwise good run, but does not hide a status
    // that already reports failure or interruption.
    return status == EXIT_OK && log_failed ? EXIT_ENVIRONMENT : status;
}

}  // namespace

// Runs the checks in stages and stops at the first that fails, so address errors are not mixed
// with parse errors. Both vectors are emptied first and may be reused; after a failure `rows` can
// still hold the rows that parsed.
PlanCheck check_plan(const std::string& text, const AddressRules& rules, const std::vector<HostAddress>& host,
                     std::vector<PlanRow>& rows, std::vector<PlanError>& errors) {
    rows.clear();
    errors.clear();
    const int parsed = parse_plan(text, rows, errors);
    // Bad rows count towards the cap together with good ones, and the cap is tested before the
    // parse result. An oversized plan full of errors thus gets one message instead of a huge
    // listing. Exactly PLAN_MAX_ROWS passes.
    if (rows.size() + errors.size() > PLAN_MAX_ROWS) {
        return PlanCheck::too_many_rows;
    }
    if (parsed != 0) {
        return PlanCheck::invalid;
    }
    return check_plan_addresses(rows, rules, host, errors) != 0 ? PlanCheck::refused : PlanCheck::ok;
}

// The words follow a count in refuse_plan. run_apply handles too_many_rows with its own message
// and passes on neither that nor ok.
const char* plan_check_words(PlanCheck check) {
    switch (check) {
        case PlanCheck::invalid:
            return "error(s)";
        case PlanCheck::refused:
            return "address(es) refused";
        case PlanCheck::too_many_rows:
            return "too many rows";
        case PlanCheck::ok:
            break;
    }
    return "";
}

int plan_row_changes(const std::vector<PlanRow>& plan_rows, const Hearing& hearing,
                     const std::vector<LocalInterface>& interfaces, const AddressRules& rules,
                     std::vector<ChangeOutcome>& rows, std::vector<PlanError>& errors) {
    const std::vector<RowPlan> plans = diff_plan(plan_rows, hearing);
    // Emptied before the check, so on a return of 1 the caller finds no rows to send.
    rows.clear();
    if (check_plan_against_heard(plans, hearing, rules, errors) != 0) {
        return 1;
    }
    for (const auto& plan : plans) {
        rows.push_back(row_change(plan, interfaces));
        // The engine's work is recognised by not_started, so --force turns a matching row into
        // work by changing its outcome. A row with the right address but "dhcp off" is sent; one
        // with just an address stays unchanged. Rows not found are never promoted.
        if (rules.force && rows.back().outcome == Outcome::unchanged &&
            sends_unannounced(rows.back().change)) {
            rows.back().outcome = Outcome::not_started;
        }
    }
    return 0;
}

ChangeOutcome row_change(const RowPlan& plan, const std::vector<LocalInterface>& interfaces) {
    ChangeOutcome row;
    const PlanRow& wanted = plan.row;
    row.change.line = wanted.line;
    row.change.uid = wanted.uid;
    // Every plan row names an address, so it is set here even when the verdict is unchanged;
    // whether it is sent hangs on the outcome below.
    row.change.has_address = true;
    row.change.address = wanted.address;
    row.change.mask = wanted.mask;
    row.change.dhcp = wanted.dhcp;
    row.change.has_root = wanted.has_root;
    row.change.root_address = wanted.root_address;
    row.change.root_mask = wanted.root_mask;
    switch (plan.verdict) {
        case RowVerdict::not_found:
            row.outcome = Outcome::not_found;
            // Returns before the device's fields are read, as no device was heard. before_known,
            // interface and local_ip keep their defaults, and describe_row writes null for such a
            // row.
            return row;
        case RowVerdict::unchanged:
            row.outcome = Outcome::unchanged;
            break;
        case RowVerdict::change:
            row.outcome = Outcome::not_started;
            break;
    }
    row.before_known = true;
    row.before_address = plan.device.address;
    row.before_mask = plan.device.mask;
    // `interface` is an index into this same vector, so the caller must pass the list the listener
    // was started with. An index outside it leaves name and local address at their defaults
    // instead of reading past the end.
    if (plan.device.interface < interfaces.size()) {
        row.interface = interfaces[plan.device.interface].name;
        row.local_ip = interfaces[plan.device.interface].address;
    }
    return row;
}

// Builds one list of fields from which both the text line and the JSON record are made, so the two
// cannot drift apart. A field gives its key and value and, where the line mentions it, the words
// and their place; fields without words appear in the record alone.
Description describe_row(const ChangeOutcome& row, bool dry_run) {
    // The line reads: head, what became of the row, the addresses, then how it ended.
    enum Place { HEAD, STATE, ADDRESSES, ENDING };
    const Change& change = row.change;
    const Outcome outcome = row.outcome;
    const bool found = outcome != Outcome::not_found;
    const bool unchanged = outcome == Outcome::unchanged;
    // Wrapped in std::string to compare the text; comparing two const char* would compare
    // pointers.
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
        // A row not verified had its orders confirmed, so no action is blamed. Its line puts the
        // addresses in the middle: "failed: " + "A/M -> B/N" + " confirmed, but not announced
        // within ...".
        state = "failed: " +
                (outcome == Outcome::not_verified ? std::string() : action_name(row.decisive_action) + " ");
    }
    const std::string within = " within " + duration_text(row.verify_window_ms);
    std::string ending;
    // A failed action can also have left the address unannounced; then both facts are given, first
    // what went wrong and then the missing announcement.
    if (!dry_run && failed) {
        ending = outcome == Outcome::not_verified
                     ? " confirmed, but not announced" + within
                     : ": " + describe_outcome(row) +
                           (row.verified == Verified::no ? ", and not announced" + within : "");
    }
    // Under --force such a row is no longer unchanged by the time it gets here, so the hint to use
    // --force shows only when it was left out.
    const bool note = unchanged && sends_unannounced(change);
    Description fields = {
        {"line", change.line, "line " + std::to_string(change.line) + " ", HEAD},
        {"uid", uid_text(change.uid), uid_text(change.uid) + ": ", HEAD},
    };
    if (dry_run) {
        // The plan words here must keep matching the three verdicts; the result form instead takes
        // its word from state_word and adds the finer outcome name.
        fields.push_back({"plan", unchanged ? "unchanged" : !found ? "not-found" : "change", state, STATE});
    } else {
        fields.push_back({"result", row.result});
        fields.push_back({"state", state_word(outcome), state, STATE});
        fields.push_back({"outcome", outcome_name(outcome)});
    }
    // A device that was not heard has no address before, interface or local IP, so these are null
    // in the record. The keys stay present, so the set of keys does not depend on the outcome.
    const Description facts = {
        {"before", found ? address_json(row.before_address, row.before_mask) : Json(nullptr),
         moves ? address_mask_text(row.before_address, row.before_mask) + " -> " : "", ADDRESSES},
        {"after", address_json(change.address, change.mask),
         moves || unchanged ? address_mask_text(change.address, change.mask) : "", ADDRESSES},
        {"dhcp",
         change.dhcp == DhcpWish::keep ? Json(nullptr) : Json(change.dhcp == DhcpWish::on ? "on" : "off")},
        // The words of DHCP and the root IP come together: " (dhcp off, root A/M)".
        {"root", change.has_root ? address_json(change.root_address, change.root_mask) : Json(nullptr),
         moves ? extras_text(change) : "", ADDRESSES},
        {"interface", found ? Json(row.interface) : Json(nullptr),
         dry_run && moves ? " on " + row.interface : "", ADDRESSES},
        {"local_ip", found ? Json(row.local_ip) : Json(nullptr)},
        {"note", note ? Json(NOT_ANNOUNCED_NOTE) : Json(nullptr),
         note ? std::string(" (") + NOT_ANNOUNCED_NOTE + ")" : "", ADDRESSES},
    };
    fields.insert(fields.end(), facts.begin(), facts.end());
    if (!dry_run) {
        // These fields exist only after a run. "verified" has three values: null where it does not
        // apply, otherwise true or false. The line mentions verification time and a lost reply
        // only for a change that was done.
        const Description ended = {
            {"reason",
             !failed ? Json(nullptr)
             : outcome == Outcome::not_verified
                 ? Json("not announced")
                 : Json(action_name(row.decisive_action) + ": " + describe_outcome(row)),
             ending, ENDING},
            {"verified",
             row.verified == Verified::not_applicable ? Json(nullptr) : Json(row.verified == Verified::yes),
             outcome == Outcome::done ? ", verified in " + duration_text(row.verify_ms) : "", ENDING},
            {"reply_lost", row.reply_lost,
             outcome == Outcome::done && row.reply_lost
                 ? " (a reply was lost; the announcement shows the change)"
                 : "",
             ENDING},
            {"elapsed_ms", row.elapsed_ms},
        };
        fields.insert(fields.end(), ended.begin(), ended.end());
    }
    return fields;
}

std::string row_plan_text(const ChangeOutcome& row) { return as_text(describe_row(row, true)); }

std::string row_outcome_text(const ChangeOutcome& row) { return as_text(describe_row(row, false)); }

nlohmann::ordered_json row_json(const ChangeOutcome& row, bool dry_run) {
    return as_json("plan_row", describe_row(row, dry_run));
}

std::string tally_text(const OutcomeTally& tally) {
    // With 5 done, 2 unchanged, 1 refused and 2 without answer this gives "applied 5, unchanged 2,
    // failed 3, not found 0 (refused 1, no answer 2)". The brackets split up the failed count
    // although they stand after "not found".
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
    // Left out when zero, so it shows up only for a run that did not get to every row.
    if (tally[Outcome::not_started] != 0) {
        text += ", not started " + std::to_string(tally[Outcome::not_started]);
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
                          {"not_started", tally[Outcome::not_started]},
                          {"interrupted", interrupted}};
    // Zero counts are written too, so a reader finds the same keys in each summary. The four
    // failing outcomes listed here add up to "failed" above.
    Json outcomes = Json::object();
    for (const Outcome outcome :
         {Outcome::done, Outcome::unchanged, Outcome::refused, Outcome::no_answer, Outcome::not_verified,
          Outcome::not_found, Outcome::not_started, Outcome::local}) {
        outcomes[outcome_name(outcome)] = tally[outcome];
    }
    summary["outcomes"] = outcomes;
    summary["scan_ms"] = timing.scan_ms;
    summary["exchange_ms"] = timing.exchange_ms;
    summary["elapsed_ms"] = timing.elapsed_ms;
    return summary;
}

nlohmann::ordered_json plan_summary_json(const OutcomeTally& tally) {
    Json summary = record_head("summary");
    // Shares its record type with the summary of a real run; "dry_run" tells them apart, and the
    // counts sit under "plan" instead of "summary".
    summary["dry_run"] = true;
    // A row to change waits, not started, until the dry run ends.
    summary["plan"] = {{"change", tally[Outcome::not_started]},
                       {"unchanged", tally[Outcome::unchanged]},
                       {"not_found", tally[Outcome::not_found]}};
    return summary;
}

// Takes the steps in order of cost: the text, its checks, the interfaces, the log, then the
// network. Each failure returns at once with its own status, and messages go to `err` so that
// `out` carries nothing but rows and the summary.
int run_apply(const ApplyRequest& request, std::istream& in, std::ostream& out, std::ostream& err) {
    std::string text;
    std::string error;
    const int read = read_plan_text(request.plan_path, in, text, error);
    if (read != EXIT_OK) {
        message(err, error + "; nothing sent");
        return read;
    }
    std::vector<PlanRow> rows;
    std::vector<PlanError> errors;
    const PlanCheck checked = check_plan(text, rules_of(request), host_addresses(), rows, errors);
    if (checked == PlanCheck::too_many_rows) {
        message(err, "plan " + request.plan_path + " has more than " + std::to_string(PLAN_MAX_ROWS) +
                         " rows; nothing sent");
        return EXIT_USAGE;
    }
    if (checked != PlanCheck::ok) {
        return refuse_plan(request, errors, plan_check_words(checked), err);
    }
    std::vector<LocalInterface> interfaces;
    const int found = choose_interfaces(request.interfaces, interfaces, err, "; nothing sent");
    if (found != EXIT_OK) {
        return found;
    }
    OrderLog log;
    // Opened before the scan, so a log that cannot be written ends the run while no device has
    // been touched. A dry run sends no orders and leaves the file alone.
    if (!request.dry_run && !request.log_path.empty() && open_order_log(log, request.log_path, error) != 0) {
        message(err, error + "; nothing sent");
        return EXIT_ENVIRONMENT;
    }
    const int status = apply_plan(request, rows, interfaces, log, out, err);
    // Closed only after apply_plan returns, since the engine's hooks write to the log during the
    // run. This is reached on each way out of apply_plan and also when no log was opened.
    close_order_log(log);
    return status;
}

}  // namespace devip::ctl
