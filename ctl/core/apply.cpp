#include "ctl/core/apply.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <ostream>
#include <set>
#include <sstream>

#include "ctl/core/advice.hpp"
#include "ctl/core/board.hpp"
#include "ctl/core/input.hpp"
#include "ctl/core/log_hooks.hpp"
#include "ctl/core/netbox.hpp"
#include "ctl/core/order_log.hpp"
#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

OutcomeTally tally_of(const std::vector<ChangeOutcome>& rows) {
    OutcomeTally tally;
    for (const auto& row : rows) {
        ++tally[row.outcome];
    }
    return tally;
}

AddressRules rules_of(const ApplyRequest& request) { return {request.allow_link_local, request.force}; }

// Lists every problem of a plan on `err`, each kept as a record of its own
// (--json prints one per problem), and says that nothing is sent. Returns EXIT_USAGE.
int refuse_plan(const ApplyRequest& request, const std::vector<PlanError>& errors, std::ostream& err) {
    for (const auto& each : errors) {
        const std::string text = request.plan_path + ": " + plan_error_text(each);
        err << printable(text) << '\n';
        keep_problem(err, {text, EXIT_USAGE, "", each.line});
    }
    message(err, plan_problems_words(errors) + " in the plan; nothing sent");
    return EXIT_USAGE;
}

// Prints the dry run: each row's plan and the counts. Returns EXIT_OK.
int print_dry_run(const ApplyRequest& request, const std::vector<ChangeOutcome>& rows, std::ostream& out) {
    for (const auto& row : rows) {
        if (request.record) {
            request.record(row_json(row, true));
        } else {
            out << (request.json ? json_text(row_json(row, true)) : row_plan_text(row)) << '\n';
        }
    }
    const OutcomeTally tally = tally_of(rows);
    if (request.record) {
        request.record(plan_summary_json(tally));
    } else if (request.json) {
        out << json_text(plan_summary_json(tally)) << std::endl;
    } else {
        out << "plan: " << plan_tally_text(tally) << std::endl;
    }
    return EXIT_OK;
}

// Everything after the checks: the scan, each row's change, the engine. A
// plan with `problems` already is scanned for the rest of them, and nothing is sent.
int apply_plan(const ApplyRequest& request, const std::vector<PlanRow>& plan_rows,
               const std::vector<PlanError>& problems, const std::vector<LocalInterface>& interfaces,
               OrderLog& log, std::ostream& out, std::ostream& err) {
    const auto start = std::chrono::steady_clock::now();
    if (!problems.empty() && plan_rows.empty()) {
        return refuse_plan(request, problems, err);
    }
    LiveListener listener;
    if (const int listening = start_listening(listener, interfaces, err, "; nothing sent");
        listening != EXIT_OK) {
        return problems.empty() ? listening : refuse_plan(request, problems, err);
    }
    if (request.progress) {
        message(err, "looking for " + std::to_string(plan_rows.size()) + " device(s) (up to " +
                         std::to_string(request.window_ms) + " ms)");
    }
    // Every interface once too: a row's checks against the other devices need each LAN's table.
    const HearingDone all_heard = plan_heard(plan_rows, interfaces.size());
    const Hearing hearing =
        board_wait(listener.board, all_heard,
                   std::chrono::steady_clock::now() + std::chrono::milliseconds(request.window_ms),
                   [&request] { return stop_asked(request.stop); });
    const std::uint32_t scan_ms = ms_since(start);
    if (stop_asked(request.stop)) {
        stop_live_listener(listener);
        return fail(err, {"stopped before anything was sent", EXIT_INTERRUPTED});
    }
    // A row already in error is not judged again: the fixed rules would name it twice.
    std::set<std::size_t> in_error;
    for (const auto& problem : problems) {
        in_error.insert(problem.line);
    }
    std::vector<PlanRow> judged;
    std::copy_if(plan_rows.begin(), plan_rows.end(), std::back_inserter(judged),
                 [&in_error](const PlanRow& row) { return in_error.count(row.line) == 0; });
    std::vector<ChangeOutcome> rows;
    if (std::vector<PlanError> taken;
        plan_row_changes(judged, hearing, interfaces, rules_of(request), rows, taken) != 0 ||
        !problems.empty()) {
        stop_live_listener(listener);
        taken.insert(taken.begin(), problems.begin(), problems.end());
        std::stable_sort(taken.begin(), taken.end(),
                         [](const PlanError& a, const PlanError& b) { return a.line < b.line; });
        return refuse_plan(request, taken, err);
    }
    if (request.dry_run) {
        stop_live_listener(listener);
        return print_dry_run(request, rows, out);
    }

    // Rows print from the engine's hooks, one at a time, each failure with its
    // advice; the text ends with one line of it per class of failure.
    std::vector<std::string> class_advice(OUTCOME_COUNT);
    const auto print_row = [&](const ChangeOutcome& ended) {
        ChangeOutcome row = ended;
        advise(row, row.outcome == Outcome::not_found
                        ? not_found_facts(row.change.uid, hearing.devices, interfaces, request.window_ms)
                        : AdviceFacts{});
        std::string& said = class_advice[static_cast<std::size_t>(row.outcome)];
        if (said.empty() && !row.advice.empty()) {
            said =
                row.outcome == Outcome::not_found
                    ? advice_text(Outcome::not_found, not_found_facts(0, {}, interfaces, request.window_ms))
                    : row.advice;
        }
        if (request.record) {
            request.record(row_json(row, false));
        } else if (request.json) {
            out << json_text(row_json(row, false)) << std::endl;
        } else {
            // Not "near": Windows' headers define it away.
            const std::string nearby =
                row.outcome == Outcome::not_found ? nearest_uid(row.change.uid, hearing.devices) : "";
            out << row_outcome_text(row) << (nearby.empty() ? "" : " (did you mean " + nearby + "?)")
                << std::endl;
        }
    };
    std::size_t changes = 0;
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
    settings.stop = [&request] { return stop_asked(request.stop); };
    settings.abort = request.abort;
    std::size_t ended = 0;
    EngineHooks hooks = order_log_hooks(log, [&err](const std::string& text) { message(err, text); });
    hooks.change_done = [&](const ChangeOutcome& row) {
        ++ended;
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
    run_changes(rows, core_exchanger(interfaces, diagnostic_to(err)), listener.board, settings, hooks);
    stop_live_listener(listener);
    if (request.progress) {
        err << "\r\033[K" << std::flush;
    }
    const bool interrupted = stop_asked(request.stop);
    for (const auto& row : rows) {
        if (row.outcome == Outcome::not_started || row.outcome == Outcome::stopped) {
            print_row(row);
        }
    }
    const OutcomeTally tally = tally_of(rows);
    if (request.json || request.record) {
        ApplyTiming timing;
        timing.scan_ms = scan_ms;
        timing.elapsed_ms = ms_since(start);
        for (const auto& row : rows) {
            for (const auto& order : row.orders) {
                timing.exchange_ms += order.exchange_ms;
            }
        }
        const nlohmann::ordered_json summary = summary_json(tally, interrupted, timing);
        if (request.record) {
            request.record(summary);
        } else {
            out << json_text(summary) << std::endl;
        }
    } else {
        out << tally_text(tally) << (interrupted ? " (interrupted)" : "") << std::endl;
    }
    for (const OutcomeEntry& entry : OUTCOMES) {
        if (const std::string& said = class_advice[static_cast<std::size_t>(entry.outcome)]; !said.empty()) {
            message(err, std::string(entry.name) + ": " + said);
        }
    }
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
    return status == EXIT_OK && log_failed ? EXIT_ENVIRONMENT : status;
}

}  // namespace

int read_plan_text(const std::string& path, std::istream& in, std::string& text, std::string& error) {
    if (path == "-" && &in != &std::cin) {
        std::ostringstream content;
        content << in.rdbuf();
        text = content.str();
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

int run_apply(const ApplyRequest& request, std::istream& in, std::ostream& out, std::ostream& err) {
    std::string text;
    std::string error;
    const int read = read_plan_text(request.plan_path, in, text, error);
    if (read != EXIT_OK) {
        return fail(err, {error + "; nothing sent", read});
    }
    std::vector<PlanRow> rows;
    std::vector<PlanError> errors;
    if (request.netbox && netbox_as_plan(text, errors, err) != 0) {
        return refuse_plan(request, errors, err);
    }
    const PlanCheck checked = check_plan(text, rules_of(request), host_addresses(), rows, errors);
    if (checked == PlanCheck::too_many_rows) {
        return fail(err, {"plan " + request.plan_path + " has more than " + std::to_string(PLAN_MAX_ROWS) +
                          " rows; nothing sent"});
    }
    // A plan in error is still scanned, so that one run shows its conflicts too.
    std::vector<LocalInterface> interfaces;
    const int found = choose_interfaces(request.interfaces, interfaces, err, "; nothing sent");
    if (found != EXIT_OK) {
        return errors.empty() ? found : refuse_plan(request, errors, err);
    }
    OrderLog log;
    if (errors.empty() && !request.dry_run && !request.log_path.empty() &&
        open_order_log(log, request.log_path, error) != 0) {
        return fail(err, {error + "; nothing sent", EXIT_ENVIRONMENT});
    }
    const int status = apply_plan(request, rows, errors, interfaces, log, out, err);
    close_order_log(log);
    return status;
}

}  // namespace devip::ctl
