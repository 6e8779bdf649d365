#include "ctl/core/keep.hpp"

#include <algorithm>
#include <chrono>
#include <ostream>

#include "ctl/core/apply.hpp"
#include "ctl/core/board.hpp"
#include "ctl/core/engine.hpp"
#include "ctl/core/input.hpp"
#include "ctl/core/log_hooks.hpp"
#include "ctl/core/order_log.hpp"
#include "ctl/core/plan_changes.hpp"
#include "ctl/core/report.hpp"
#include "ctl/core/scan.hpp"

namespace devip::ctl {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint32_t KEEP_TICK_MS = 100;  // stop and reload signals are seen this soon
constexpr std::size_t REASONS_SAID = 5;      // a bad plan's errors named in its event

const char* kind_name(KeepKind kind) {
    switch (kind) {
        case KeepKind::started:
            return "started";
        case KeepKind::reloaded:
            return "reloaded";
        case KeepKind::reload_failed:
            return "reload_failed";
        case KeepKind::would_put_back:
            return "would_put_back";
        case KeepKind::put_back:
            return "put_back";
        case KeepKind::blocked:
            return "blocked";
        case KeepKind::stopped:
            break;
    }
    return "stopped";
}

Description describe_keep(const KeepEvent& event, const std::string& time) {
    // The line reads: "TIME put_back UID A/M -> B/N on eth1: done; next try after 60.0 s".
    const ChangeOutcome& change = event.change;
    const bool device = event.has_device;
    const bool before = device && change.before_known;
    const bool outcome = event.kind == KeepKind::put_back;
    const bool rows = event.kind == KeepKind::started || event.kind == KeepKind::reloaded;
    const std::string target = device ? address_mask_text(change.change.address, change.change.mask) : "";
    return {
        {"event", kind_name(event.kind), kind_name(event.kind), 1},
        {"time", time, time + " ", 0},
        {"uid", device ? Json(uid_text(change.change.uid)) : Json(nullptr),
         device ? " " + uid_text(change.change.uid) : "", 1},
        {"ip", device ? Json(format_ipv4(change.change.address)) : Json(nullptr), target, 3},
        {"mask", device ? Json(format_ipv4(change.change.mask)) : Json(nullptr),
         before && !change.interface.empty() ? " on " + change.interface : "", 3},
        {"before",
         before ? Json{{"ip", format_ipv4(change.before_address)},
                       {"mask", format_ipv4(change.before_mask)},
                       {"interface", change.interface}}
                : Json(nullptr),
         before ? " " + address_mask_text(change.before_address, change.before_mask) + " -> "
                : (device ? " " : ""),
         2},
        {"outcome", outcome ? Json(outcome_name(change.outcome)) : Json(nullptr),
         outcome ? ": " + describe_outcome(change) : "", 4},
        {"reason", event.reason.empty() ? Json(nullptr) : Json(event.reason),
         event.reason.empty() ? "" : ": " + event.reason, 4},
        {"retry_ms", device ? Json(event.retry_ms) : Json(nullptr),
         device ? "; next try after " + duration_text(event.retry_ms) : "", 5},
        {"rows", rows ? Json(event.rows) : Json(nullptr),
         rows ? ": " + std::to_string(event.rows) + " row(s)" : "", 4},
    };
}

// A plan's errors in one line, the first few of them named.
std::string errors_text(const std::vector<PlanError>& errors, const std::string& what) {
    std::string text = std::to_string(errors.size()) + " " + what;
    for (std::size_t i = 0; i < errors.size() && i < REASONS_SAID; ++i) {
        text += (i == 0 ? ": " : "; ") + plan_error_text(errors[i]);
    }
    return text + (errors.size() > REASONS_SAID ? "; ..." : "");
}

// Reads and checks the plan as apply does before anything is heard. Returns
// an EXIT_ status, with `reason` unless EXIT_OK.
int load_plan(const KeepRequest& request, std::istream& in, std::vector<PlanRow>& rows, std::string& reason) {
    std::string text;
    if (const int read = read_plan_text(request.plan_path, in, text, reason); read != EXIT_OK) {
        return read;
    }
    std::vector<PlanRow> checked;
    std::vector<PlanError> errors;
    const PlanCheck check =
        check_plan(text, {request.allow_link_local, false}, host_addresses(), checked, errors);
    if (check == PlanCheck::too_many_rows) {
        reason = "plan " + request.plan_path + " has more than " + std::to_string(PLAN_MAX_ROWS) + " rows";
        return EXIT_USAGE;
    }
    if (check != PlanCheck::ok) {
        reason = "plan " + request.plan_path + ": " + errors_text(errors, plan_check_words(check));
        return EXIT_USAGE;
    }
    if (require_addresses(checked, "keep", errors) != 0) {
        reason = "plan " + request.plan_path + ": " + errors_text(errors, "error(s)");
        return EXIT_USAGE;
    }
    rows = std::move(checked);
    return EXIT_OK;
}

}  // namespace

std::vector<RowPlan> keep_due(const std::vector<PlanRow>& rows, const Hearing& hearing,
                              const KeepBackoff& backoff, std::uint64_t now_ms) {
    std::vector<RowPlan> due;
    for (auto& plan : diff_plan(rows, hearing)) {
        if (plan.verdict != RowVerdict::change) {
            continue;
        }
        const auto tried = backoff.tries.find(plan.row.uid);
        if (tried == backoff.tries.end() || now_ms >= tried->second.next_ms) {
            due.push_back(std::move(plan));
        }
    }
    return due;
}

std::uint32_t keep_tried(KeepBackoff& backoff, std::uint64_t uid, bool ok, std::uint64_t now_ms) {
    auto& tried = backoff.tries[uid];
    const std::uint32_t wait = ok || tried.wait_ms == 0 ? backoff.first_ms : tried.wait_ms;
    tried.next_ms = now_ms + wait;
    tried.wait_ms = ok ? backoff.first_ms : std::min(backoff.most_ms, wait * 2);
    return wait;
}

Json keep_json(const KeepEvent& event, const std::string& time) {
    return as_json("keep", describe_keep(event, time));
}

std::string keep_text(const KeepEvent& event, const std::string& time) {
    return as_text(describe_keep(event, time));
}

int run_keep(const KeepRequest& request, std::istream& in, std::ostream& out, std::ostream& err) {
    if (request.plan_path == "-") {
        message(err, "keep reads its plan again on SIGHUP: give it a file, not standard input");
        return EXIT_USAGE;
    }
    catch_reload_signal();
    std::vector<PlanRow> rows;
    std::string reason;
    if (const int loaded = load_plan(request, in, rows, reason); loaded != EXIT_OK) {
        message(err, reason + "; nothing sent");
        return loaded;
    }
    std::vector<LocalInterface> interfaces;
    if (const int found = choose_interfaces(request.interfaces, interfaces, err, "; nothing sent");
        found != EXIT_OK) {
        return found;
    }
    OrderLog log;
    if (!request.dry_run && !request.log_path.empty() && open_order_log(log, request.log_path, reason) != 0) {
        message(err, reason + "; nothing sent");
        return EXIT_ENVIRONMENT;
    }
    LiveListener listener;
    if (const int listening = start_listening(listener, interfaces, err, "; nothing sent");
        listening != EXIT_OK) {
        close_order_log(log);
        return listening;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto tell = [&](const KeepEvent& event) {
        const std::string time = utc_now_text();
        // One line and a flush per event, for a pipe and the journal.
        out << (request.json ? json_text(keep_json(event, time)) : keep_text(event, time)) << std::endl;
    };
    KeepEvent started{KeepKind::started};
    started.rows = rows.size();
    tell(started);

    KeepBackoff backoff;
    backoff.first_ms = request.backoff_ms;
    backoff.most_ms = request.backoff_ms * KEEP_BACKOFF_FACTOR;
    const AddressRules rules{request.allow_link_local, false};
    EngineSettings settings;
    settings.jobs = request.jobs;
    settings.verify_ms = request.verify_ms;
    settings.stop = [&request] { return stop_asked(request.stop); };
    EngineHooks hooks = order_log_hooks(log, [&err](const std::string& text) { message(err, text); });
    hooks.in_flight = [](std::size_t count) { set_in_flight(static_cast<int>(count)); };
    const Exchanger exchange = core_exchanger(interfaces, diagnostic_to(err));
    bool log_failed = false;
    std::uint64_t seen = 0;
    const auto ended = [&] {
        return stop_asked(request.stop) || (request.for_ms != 0 && ms_since64(start) >= request.for_ms);
    };
    while (!ended() && !log_failed) {
        const Hearing hearing = board_wait(
            listener.board, [seen](const Hearing& heard) { return heard.datagrams != seen; },
            std::chrono::steady_clock::now() + std::chrono::milliseconds(KEEP_TICK_MS),
            [&request] { return stop_asked(request.stop); });
        seen = hearing.datagrams;
        if (ended()) {
            break;
        }
        if (reload_requested()) {
            std::vector<PlanRow> reloaded;
            KeepEvent event{load_plan(request, in, reloaded, reason) == EXIT_OK ? KeepKind::reloaded
                                                                                : KeepKind::reload_failed};
            if (event.kind == KeepKind::reloaded) {
                rows = std::move(reloaded);
                backoff.tries.clear();  // the rows may have changed: each is tried anew
                event.rows = rows.size();
            } else {
                event.reason = reason + "; keeping the plan before";
            }
            tell(event);
        }
        const std::uint64_t now = ms_since64(start);
        std::vector<ChangeOutcome> changes;
        for (const auto& due : keep_due(rows, hearing, backoff, now)) {
            // Each row checked alone: another device on its address, even one
            // of the plan, holds it now, and the row waits for its next try.
            std::vector<ChangeOutcome> one;
            std::vector<PlanError> refused;
            KeepEvent event{KeepKind::would_put_back, true, row_change(due, interfaces)};
            if (plan_row_changes({due.row}, hearing, interfaces, rules, one, refused) != 0) {
                event.kind = KeepKind::blocked;
                event.reason = errors_text(refused, "check(s) refused");
                event.retry_ms = keep_tried(backoff, due.row.uid, false, now);
                tell(event);
            } else if (request.dry_run) {
                event.retry_ms = keep_tried(backoff, due.row.uid, true, now);
                tell(event);
            } else {
                changes.push_back(one.front());
            }
        }
        if (changes.empty()) {
            continue;
        }
        run_changes(changes, exchange, listener.board, settings, hooks);
        set_in_flight(-1);
        for (const auto& change : changes) {
            if (change.outcome == Outcome::stopped || change.outcome == Outcome::not_started) {
                continue;  // never sent: a stop, or the log, ended the batch first
            }
            log_failed = log_failed || change.log_failed;
            KeepEvent event{KeepKind::put_back, true, change};
            event.retry_ms = keep_tried(backoff, change.change.uid, outcome_ok(change), ms_since64(start));
            tell(event);
        }
    }
    stop_live_listener(listener);
    close_order_log(log);
    tell(KeepEvent{KeepKind::stopped});
    if (log_failed) {
        return EXIT_ENVIRONMENT;
    }
    return stop_asked(request.stop) ? EXIT_INTERRUPTED : EXIT_OK;
}

}  // namespace devip::ctl
