#include "ctl/commands/apply.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <istream>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <system_error>
#include <thread>

#include "commands/commands.hpp"
#include "ctl/core/order_log.hpp"
#include "ctl/core/stop_signal.hpp"

namespace devip::ctl {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr std::uint32_t STOP_CHECK_MS = 20;  // how soon a listening sees a stop
constexpr std::uint32_t HEARING_LIMIT_MS =
    86400000;  // the verifier's listening, ended by its owner long before

Json address_json(const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    return {{"ip", format_ipv4(address)}, {"mask", format_ipv4(mask)}};
}

std::string tenths(std::uint32_t ms) {
    std::ostringstream text;
    text << ms / 1000 << '.' << (ms % 1000) / 100 << " s";
    return text.str();
}

// What a change sends besides the address: "dhcp off, root A/M".
std::string extras_text(const PlanRow& row) {
    std::string extras;
    if (row.dhcp != DhcpWish::keep) {
        extras = row.dhcp == DhcpWish::on ? "dhcp on" : "dhcp off";
    }
    if (row.has_root) {
        extras += (extras.empty() ? "" : ", ") + std::string("root ") +
                  address_mask_text(row.root_address, row.root_mask);
    }
    return extras.empty() ? extras : " (" + extras + ")";
}

std::string change_words(const RowPlan& plan) {
    return address_mask_text(plan.device.address, plan.device.mask) + " -> " +
           address_mask_text(plan.row.address, plan.row.mask) + extras_text(plan.row);
}

// One order of a change, in the order they go out.
struct Order {
    Action action;
    ConfigCommand command;
};

std::vector<Order> orders_of(const PlanRow& row) {
    std::vector<Order> orders;
    if (row.dhcp == DhcpWish::off) {  // as devip's dialogue does: DHCP off before the static address
        orders.push_back({Action::dhcp_off, dhcp_order(row.uid, true)});
    }
    orders.push_back({Action::set_ip, ip_order(row.uid, row.address, row.mask)});
    if (row.dhcp == DhcpWish::on) {
        orders.push_back({Action::dhcp_on, dhcp_order(row.uid, false)});
    }
    if (row.has_root) {
        orders.push_back({Action::set_root_ip, root_ip_order(row.uid, row.root_address, row.root_mask)});
    }
    return orders;
}

// The latest announced settings of every device, kept by one listening
// thread for all the workers that wait to see their change.
struct Verifier {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::uint64_t, std::pair<Ipv4Bytes, Ipv4Bytes>> latest;
    bool ready = false;  // its sockets are bound
    bool ended = false;  // it stopped listening (or could not start)
    std::string error;
    std::atomic<bool> finish{false};
};

void run_verifier(Verifier& verifier, const std::vector<LocalInterface>& interfaces) {
    const ListenTick tick{STOP_CHECK_MS, [&verifier](const Hearing&) {
                              {
                                  const std::lock_guard<std::mutex> guard(verifier.lock);
                                  verifier.ready = true;
                              }
                              verifier.changed.notify_all();
                              return verifier.finish.load();
                          }};
    const auto take = [&verifier](const Hearing& hearing) {
        {
            const std::lock_guard<std::mutex> guard(verifier.lock);
            for (const auto& device : hearing.devices) {
                if (device.heard_in == hearing.datagrams) {
                    verifier.latest[device.uid] = {device.address, device.mask};
                }
            }
        }
        verifier.changed.notify_all();
        return false;
    };
    Hearing hearing;
    std::string error;
    listen_for_announcements(interfaces, ListenSettings{ANNOUNCE_PORT, HEARING_LIMIT_MS}, take, tick, hearing,
                             error);
    {
        const std::lock_guard<std::mutex> guard(verifier.lock);
        verifier.ended = true;
        verifier.error = error;
    }
    verifier.changed.notify_all();
}

// Waits until the device announces the row's address and mask, or the window ends.
void await_verification(Verifier& verifier, const PlanRow& row, std::uint32_t window_ms,
                        RowOutcome& outcome) {
    const auto start = Clock::now();
    std::unique_lock<std::mutex> guard(verifier.lock);
    const auto shows_row = [&] {
        const auto found = verifier.latest.find(row.uid);
        return found != verifier.latest.end() && found->second.first == row.address &&
               found->second.second == row.mask;
    };
    verifier.changed.wait_until(guard, start + std::chrono::milliseconds(window_ms),
                                [&] { return shows_row() || verifier.ended; });
    outcome.verified = shows_row() ? Verified::yes : Verified::no;
    outcome.verify_ms = ms_since(start);
}

// What the workers share: the rows to change, the next one to take, the log and the output.
struct Work {
    const ApplyRequest& request;
    const std::vector<LocalInterface>& interfaces;
    std::vector<RowOutcome>& outcomes;
    std::vector<std::size_t> changes;  // indexes into outcomes
    std::atomic<std::size_t> next{0};
    Verifier& verifier;
    OrderLog& log;
    std::mutex output;  // the log, standard output and error, one line at a time
    std::ostream& out;
    std::ostream& err;
    bool log_failed = false;
};

void log_order(Work& work, const RowOutcome& outcome, Action action, int code) {
    const PlanRow& row = outcome.plan.row;
    ChangeOutcome order;
    order.uid = row.uid;
    order.action = action;
    order.before_known = true;
    order.before_address = outcome.plan.device.address;
    order.before_mask = outcome.plan.device.mask;
    order.has_after = action == Action::set_ip || action == Action::set_root_ip;
    order.after_address = action == Action::set_root_ip ? row.root_address : row.address;
    order.after_mask = action == Action::set_root_ip ? row.root_mask : row.mask;
    order.interface = outcome.interface;
    order.result = code;
    order.verified = action == Action::set_ip ? outcome.verified : Verified::not_applicable;
    std::string error;
    const std::lock_guard<std::mutex> guard(work.output);
    if (append_order(work.log, order, error) != 0) {
        message(work.err, error);
        work.log_failed = true;
    }
}

void print_outcome(Work& work, const RowOutcome& outcome) {
    const std::lock_guard<std::mutex> guard(work.output);
    work.out << (work.request.json ? row_json(outcome, false).dump() : row_outcome_text(outcome))
             << std::endl;
}

// Sends a row's orders one after the other, each logged, the address verified.
void carry_out_row(Work& work, RowOutcome& outcome) {
    const auto start = Clock::now();
    const RowPlan& plan = outcome.plan;
    const LocalInterface& interface = work.interfaces[plan.device.interface];
    outcome.interface = interface.name;
    CommandSettings settings;
    settings.share_port = true;
    outcome.result = RowResult::applied;
    for (const auto& order : orders_of(plan.row)) {
        const int code = run_config_command(order.command, {interface.address}, settings);
        if (code == 0 && order.action == Action::set_ip) {
            await_verification(work.verifier, plan.row, work.request.verify_ms, outcome);
        }
        log_order(work, outcome, order.action, code);
        if (code != 0 || outcome.verified == Verified::no) {
            outcome.result = RowResult::failed;
            outcome.failed_action = order.action;
            outcome.code = code;
            break;
        }
    }
    outcome.elapsed_ms = ms_since(start);
    print_outcome(work, outcome);
}

void run_worker(Work& work) {
    // No new row once a stop is asked for; the row in hand runs to its end.
    while (!stop_requested()) {
        const std::size_t taken = work.next.fetch_add(1);
        if (taken >= work.changes.size()) {
            return;
        }
        carry_out_row(work, work.outcomes[work.changes[taken]]);
    }
}

int read_plan_text(const std::string& path, std::istream& in, std::string& text, std::string& error) {
    std::ostringstream content;
    if (path == "-") {
        content << in.rdbuf();
    } else {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            error = "cannot read plan " + path;
            return 1;
        }
        content << file.rdbuf();
    }
    text = content.str();
    return 0;
}

// The scan: until every row's device is heard, the window ends or a stop is asked for.
int scan_for_rows(const ApplyRequest& request, const std::vector<LocalInterface>& interfaces,
                  const std::vector<PlanRow>& rows, Hearing& hearing, std::ostream& err) {
    std::map<std::uint64_t, bool> wanted;
    for (const auto& row : rows) {
        wanted[row.uid] = false;
    }
    std::size_t heard = 0;
    const auto all_heard = [&](const Hearing& so_far) {
        for (const auto& device : so_far.devices) {
            const auto found = wanted.find(device.uid);
            if (device.heard_in == so_far.datagrams && found != wanted.end() && !found->second) {
                found->second = true;
                ++heard;
            }
        }
        return heard == wanted.size();
    };
    const ListenTick tick{STOP_CHECK_MS, [](const Hearing&) { return stop_requested(); }};
    std::string error;
    if (listen_for_announcements(interfaces, ListenSettings{ANNOUNCE_PORT, request.window_ms}, all_heard,
                                 tick, hearing, error) != LISTEN_OK) {
        message(err, error + "; nothing sent");
        return EXIT_ENVIRONMENT;
    }
    return EXIT_OK;
}

ApplyTally tally_of(const std::vector<RowOutcome>& outcomes) {
    ApplyTally tally;
    for (const auto& outcome : outcomes) {
        switch (outcome.result) {
            case RowResult::applied:
                ++tally.applied;
                break;
            case RowResult::unchanged:
                ++tally.unchanged;
                break;
            case RowResult::failed:
                ++tally.failed;
                break;
            case RowResult::not_found:
                ++tally.not_found;
                break;
            case RowResult::not_started:
                ++tally.not_started;
                break;
        }
    }
    return tally;
}

void print_summary(const ApplyRequest& request, const ApplyTally& tally, bool interrupted,
                   std::ostream& out) {
    if (request.json) {
        out << Json{{"summary",
                     {{"applied", tally.applied},
                      {"unchanged", tally.unchanged},
                      {"failed", tally.failed},
                      {"not_found", tally.not_found},
                      {"not_started", tally.not_started},
                      {"interrupted", interrupted}}}}
                   .dump()
            << std::endl;
    } else {
        out << tally_text(tally) << (interrupted ? " (interrupted)" : "") << std::endl;
    }
}

// Everything after the checks: the scan, the plan per row, the changes.
int apply_plan(const ApplyRequest& request, const std::vector<PlanRow>& rows,
               const std::vector<LocalInterface>& interfaces, OrderLog& log, std::ostream& out,
               std::ostream& err) {
    if (request.progress) {
        message(err, "looking for " + std::to_string(rows.size()) + " device(s) (up to " +
                         std::to_string(request.window_ms) + " ms)");
    }
    Hearing hearing;
    if (const int scanned = scan_for_rows(request, interfaces, rows, hearing, err); scanned != EXIT_OK) {
        return scanned;
    }
    if (stop_requested()) {
        message(err, "stopped before anything was sent");
        return EXIT_INTERRUPTED;
    }
    std::vector<RowOutcome> outcomes;
    for (const auto& plan : diff_plan(rows, hearing)) {
        RowOutcome outcome;
        outcome.plan = plan;
        if (plan.verdict != RowVerdict::not_found) {
            outcome.interface = interfaces[plan.device.interface].name;
        }
        outcome.result = plan.verdict == RowVerdict::unchanged   ? RowResult::unchanged
                         : plan.verdict == RowVerdict::not_found ? RowResult::not_found
                                                                 : RowResult::not_started;
        outcomes.push_back(outcome);
    }
    if (request.dry_run) {
        std::size_t changes = 0;
        for (const auto& outcome : outcomes) {
            out << (request.json ? row_json(outcome, true).dump()
                                 : row_plan_text(outcome.plan, outcome.interface))
                << '\n';
            changes += outcome.plan.verdict == RowVerdict::change ? 1 : 0;
        }
        const ApplyTally tally = tally_of(outcomes);
        out << (request.json
                    ? Json{{"plan",
                            {{"change", changes},
                             {"unchanged", tally.unchanged},
                             {"not_found", tally.not_found}}}}
                          .dump()
                    : "plan: change " + std::to_string(changes) + ", unchanged " +
                          std::to_string(tally.unchanged) + ", not found " + std::to_string(tally.not_found))
            << std::endl;
        return EXIT_OK;
    }

    Verifier verifier;
    Work work{request, interfaces, outcomes, {}, {}, verifier, log, {}, out, err};
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].plan.verdict == RowVerdict::change) {
            work.changes.push_back(i);
        } else {
            print_outcome(work, outcomes[i]);
        }
    }
    if (!work.changes.empty()) {
        if (const int port = check_command_port(true, err); port != EXIT_OK) {
            return port;
        }
        std::thread listener([&] { run_verifier(verifier, interfaces); });
        {
            std::unique_lock<std::mutex> guard(verifier.lock);
            verifier.changed.wait(guard, [&] { return verifier.ready || verifier.ended; });
        }
        if (verifier.ended) {
            listener.join();
            message(err, verifier.error + "; nothing sent");
            return EXIT_ENVIRONMENT;
        }
        std::vector<std::thread> workers;
        const std::size_t jobs = std::min(request.jobs, work.changes.size());
        try {
            for (std::size_t i = 0; i < jobs; ++i) {
                workers.emplace_back([&work] { run_worker(work); });
            }
        } catch (const std::system_error&) {
            // Fewer threads than asked for: those that started share the rows.
        }
        if (workers.empty()) {
            run_worker(work);
        }
        for (auto& worker : workers) {
            worker.join();
        }
        verifier.finish = true;
        listener.join();
    }
    const bool interrupted = stop_requested() && work.next.load() < work.changes.size();
    for (const auto& index : work.changes) {
        if (outcomes[index].result == RowResult::not_started) {
            print_outcome(work, outcomes[index]);
        }
    }
    const ApplyTally tally = tally_of(outcomes);
    print_summary(request, tally, interrupted, out);
    const int status = apply_status(tally, interrupted);
    return status == EXIT_OK && work.log_failed ? EXIT_ENVIRONMENT : status;
}

}  // namespace

std::string row_plan_text(const RowPlan& plan, const std::string& interface) {
    const std::string head = "line " + std::to_string(plan.row.line) + " " + uid_text(plan.row.uid) + ": ";
    switch (plan.verdict) {
        case RowVerdict::unchanged:
            return head + "unchanged " + address_mask_text(plan.row.address, plan.row.mask);
        case RowVerdict::not_found:
            return head + "not found";
        case RowVerdict::change:
            break;
    }
    return head + "change " + change_words(plan) + " on " + interface;
}

std::string row_outcome_text(const RowOutcome& outcome) {
    const std::string head = uid_text(outcome.plan.row.uid) + ": ";
    switch (outcome.result) {
        case RowResult::applied:
            return head + "applied " + change_words(outcome.plan) + ", verified in " +
                   tenths(outcome.verify_ms);
        case RowResult::unchanged:
            return head + "unchanged " + address_mask_text(outcome.plan.row.address, outcome.plan.row.mask);
        case RowResult::not_found:
            return head + "not found";
        case RowResult::not_started:
            return head + "not started (stopped)";
        case RowResult::failed:
            break;
    }
    if (outcome.code == 0) {
        return head + "failed: " + change_words(outcome.plan) + " confirmed, but not announced within " +
               tenths(outcome.verify_ms);
    }
    return head + "failed: " + action_name(outcome.failed_action) + " " + change_words(outcome.plan) + ": " +
           describe_result(outcome.code);
}

nlohmann::ordered_json row_json(const RowOutcome& outcome, bool dry_run) {
    const RowPlan& plan = outcome.plan;
    const bool found = plan.verdict != RowVerdict::not_found;
    Json line = {{"line", plan.row.line}, {"uid", uid_text(plan.row.uid)}};
    if (dry_run) {
        line["plan"] = plan.verdict == RowVerdict::change      ? "change"
                       : plan.verdict == RowVerdict::unchanged ? "unchanged"
                                                               : "not-found";
    } else {
        static const char* const RESULTS[] = {"applied", "unchanged", "failed", "not-found", "not-started"};
        line["result"] = RESULTS[static_cast<int>(outcome.result)];
    }
    line["before"] = found ? address_json(plan.device.address, plan.device.mask) : Json(nullptr);
    line["after"] = address_json(plan.row.address, plan.row.mask);
    line["dhcp"] =
        plan.row.dhcp == DhcpWish::keep ? Json(nullptr) : Json(plan.row.dhcp == DhcpWish::on ? "on" : "off");
    line["root"] =
        plan.row.has_root ? address_json(plan.row.root_address, plan.row.root_mask) : Json(nullptr);
    line["interface"] = found ? Json(outcome.interface) : Json(nullptr);
    if (!dry_run) {
        line["reason"] =
            outcome.result != RowResult::failed ? Json(nullptr)
            : outcome.code == 0
                ? Json("not announced")
                : Json(action_name(outcome.failed_action) + ": " + describe_result(outcome.code));
        line["verified"] = outcome.verified == Verified::not_applicable
                               ? Json(nullptr)
                               : Json(outcome.verified == Verified::yes);
        line["elapsed_ms"] = outcome.elapsed_ms;
    }
    return line;
}

std::string tally_text(const ApplyTally& tally) {
    std::string text = "applied " + std::to_string(tally.applied) + ", unchanged " +
                       std::to_string(tally.unchanged) + ", failed " + std::to_string(tally.failed) +
                       ", not found " + std::to_string(tally.not_found);
    if (tally.not_started != 0) {
        text += ", not started " + std::to_string(tally.not_started);
    }
    return text;
}

int apply_status(const ApplyTally& tally, bool interrupted) {
    if (interrupted) {
        return EXIT_INTERRUPTED;
    }
    if (tally.failed != 0) {
        return EXIT_FAILED;
    }
    return tally.not_found != 0 ? EXIT_NOT_FOUND : EXIT_OK;
}

int run_apply(const ApplyRequest& request, std::istream& in, std::ostream& out, std::ostream& err) {
    std::string text;
    std::string error;
    if (read_plan_text(request.plan_path, in, text, error) != 0) {
        message(err, error + "; nothing sent");
        return EXIT_USAGE;
    }
    std::vector<PlanRow> rows;
    std::vector<PlanError> errors;
    if (parse_plan(text, rows, errors) != 0) {
        for (const auto& each : errors) {
            err << request.plan_path << ": " << plan_error_text(each) << '\n';
        }
        message(err, std::to_string(errors.size()) + " error(s) in the plan; nothing sent");
        return EXIT_USAGE;
    }
    std::vector<LocalInterface> interfaces;
    const int found = choose_interfaces(request.interfaces, interfaces, err, "; nothing sent");
    if (found != EXIT_OK) {
        return found;
    }
    OrderLog log;
    if (!request.dry_run && !request.log_path.empty() && open_order_log(log, request.log_path, error) != 0) {
        message(err, error + "; nothing sent");
        return EXIT_ENVIRONMENT;
    }
    int status = EXIT_ENVIRONMENT;
    try {
        status = apply_plan(request, rows, interfaces, log, out, err);
    } catch (const std::exception& failure) {
        // Only the threads can throw here (none started, or too few): nothing half done goes unsaid.
        message(err, std::string("apply failed: ") + failure.what());
    }
    close_order_log(log);
    return status;
}

}  // namespace devip::ctl
