#include "ctl/core/change_run.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <ostream>

#include "ctl/core/advice.hpp"
#include "ctl/core/order_log.hpp"
#include "ctl/core/report.hpp"
#include "ctl/core/scan.hpp"
#include "ctl/core/stop.hpp"

namespace devip::ctl {

namespace {

bool matches(const Target& target, const HeardDevice& device) {
    return target.by_uid ? device.uid == target.uid : device.address == target.address;
}

std::string target_text(const Target& target) {
    return target.by_uid ? uid_text(target.uid) : format_ipv4(target.address);
}

// Waits on the board until the target is heard. Fills the change's UID, its
// settings before and its route, and returns EXIT_OK; or an exit status after saying why.
int find_target(const ChangeRequest& request, const std::vector<LocalInterface>& interfaces,
                DeviceBoard& board, ChangeOutcome& change, const Say& say) {
    if (request.progress) {
        say("looking for " + target_text(request.target) + " on " + interface_names(interfaces) + " (up to " +
            std::to_string(request.window_ms) + " ms)");
    }
    // A UID names one device, so hearing it settles the target; the checks
    // against the other devices (an address another one announces) need every
    // LAN's table, so every interface is heard once first. An address may be
    // announced by two devices in announcements of their own: only the whole
    // window shows that it names one.
    const std::size_t listened = interfaces.size();
    const auto heard = [&request, listened](const Hearing& so_far) {
        return request.target.by_uid && every_interface_heard(so_far, listened) &&
               std::any_of(so_far.devices.begin(), so_far.devices.end(),
                           [&request](const HeardDevice& device) { return matches(request.target, device); });
    };
    const Hearing hearing = board_wait(
        board, heard, std::chrono::steady_clock::now() + std::chrono::milliseconds(request.window_ms),
        [&request] { return stop_asked(request.stop); });
    // Each early end is said, and kept in the change as its refusal.
    const auto refuse = [&change, &say](const std::string& text, int status) {
        say(text);
        change.refusal = text;
        return status;
    };
    if (stop_asked(request.stop)) {
        return refuse("stopped before anything was sent", EXIT_INTERRUPTED);
    }
    std::vector<HeardDevice> found;
    std::copy_if(hearing.devices.begin(), hearing.devices.end(), std::back_inserter(found),
                 [&request](const HeardDevice& device) { return matches(request.target, device); });
    if (found.empty()) {
        refuse("device " + target_text(request.target) + " not heard on " + interface_names(interfaces) +
                   " within " + std::to_string(request.window_ms) + " ms; nothing sent",
               EXIT_NOT_FOUND);
        AdviceFacts facts =
            not_found_facts(request.target.uid, hearing.devices, interfaces, request.window_ms);
        if (!request.target.by_uid) {
            facts.nearest_uid.clear();
        }
        change.advice = advice_text(Outcome::not_found, facts);
        return EXIT_NOT_FOUND;
    }
    if (found.size() > 1) {
        std::string uids;
        for (const auto& device : found) {
            uids += " " + uid_text(device.uid);
        }
        return refuse("several devices announce " + target_text(request.target) + ":" + uids +
                          "; name one by its UID; nothing sent",
                      EXIT_USAGE);
    }
    if (const std::string words = duplicate_uid_words(found[0], interfaces); !words.empty()) {
        return refuse(words + "; name one with --interface; nothing sent", EXIT_USAGE);
    }
    change = target_change(request, found[0], interfaces);
    return EXIT_OK;
}

}  // namespace

ChangeOutcome target_change(const ChangeRequest& request, const HeardDevice& device,
                            const std::vector<LocalInterface>& interfaces) {
    ChangeOutcome change;
    change.change = change_of(request, device.uid);
    change.before_known = true;
    change.before_address = device.address;
    change.before_mask = device.mask;
    if (device.interface < interfaces.size()) {
        change.interface = interfaces[device.interface].name;
        change.local_ip = interfaces[device.interface].address;
    }
    return change;
}

ChangeOutcome heard_change(const ChangeRequest& request, const std::vector<HeardDevice>& heard,
                           const std::vector<LocalInterface>& interfaces) {
    const auto found = std::find_if(heard.begin(), heard.end(), [&request](const HeardDevice& device) {
        return device.uid == request.target.uid;
    });
    if (found != heard.end()) {
        return target_change(request, *found, interfaces);
    }
    ChangeOutcome change;
    change.change = change_of(request, request.target.uid);
    return change;
}

int prepare_change(const ChangeRequest& request, const std::vector<LocalInterface>& interfaces,
                   DeviceBoard& board, ChangeOutcome& change, const Say& say) {
    change = ChangeOutcome{};
    if (request.no_scan) {
        change.change = change_of(request, request.target.uid);
    } else if (const int found = find_target(request, interfaces, board, change, say); found != EXIT_OK) {
        change.change = change_of(request, request.target.by_uid ? request.target.uid : 0);
        change.outcome = found == EXIT_NOT_FOUND     ? Outcome::not_found
                         : found == EXIT_INTERRUPTED ? Outcome::stopped
                                                     : Outcome::not_started;
        return found;
    }
    std::vector<HeardDevice> heard;
    {
        const std::lock_guard<std::mutex> guard(board.lock);
        heard = board.hearing.devices;
    }
    std::string reason;
    if (const int refused =
            check_request_address(request, change.change.uid, host_addresses(), heard, reason);
        refused != ADDRESS_OK) {
        change.refusal = reason + override_words(refused) + "; nothing sent";
        say(change.refusal);
        change.outcome = Outcome::not_started;
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

int change_status(const ChangeOutcome& change, const Say& say) {
    // A change ended by its log line has no order of its own.
    if (change.outcome == Outcome::local && !change.orders.empty() &&
        change.orders.back().report.local_failure == LocalFailure::port_held) {
        say(port_trouble(COMMAND_PORT, change.interface));
    }
    return change.log_failed && outcome_ok(change) ? EXIT_ENVIRONMENT : exit_status_of(change.outcome);
}

EngineSettings change_engine_settings(const ChangeRequest& request) {
    EngineSettings settings;
    settings.jobs = 1;
    settings.verify = request.verify;
    settings.verify_ms = request.verify_ms;
    settings.abort = request.abort;
    return settings;
}

int carry_out_change(const ChangeRequest& request, const std::vector<LocalInterface>& interfaces,
                     DeviceBoard& board, const Exchanger& exchange, const EngineHooks& hooks,
                     ChangeOutcome& change, const Say& say) {
    const auto start = std::chrono::steady_clock::now();
    if (const int prepared = prepare_change(request, interfaces, board, change, say); prepared != EXIT_OK) {
        return prepared;
    }
    if (request.dry_run) {
        change.elapsed_ms = ms_since(start);
        return EXIT_OK;
    }
    if (request.progress && announces_result(change.change) && request.verify) {
        say("sending, then waiting up to " + std::to_string(request.verify_ms) + " ms for " +
            uid_text(change.change.uid) + " to announce " +
            address_mask_text(change.change.address, change.change.mask));
    }
    std::vector<ChangeOutcome> changes{change};
    run_changes(changes, exchange, board, change_engine_settings(request), hooks);
    change = changes[0];
    change.elapsed_ms = ms_since(start);
    advise(change);
    return change_status(change, say);
}

int run_change_outcome(const ChangeRequest& request, ChangeOutcome& change, std::ostream& err) {
    OrderLog log;
    std::string error;
    if (!request.dry_run && !request.log_path.empty() && open_order_log(log, request.log_path, error) != 0) {
        return fail(err, {error + "; nothing sent", EXIT_ENVIRONMENT});
    }
    std::vector<LocalInterface> interfaces;
    LiveListener listener;
    int status = choose_interfaces(request.interfaces, interfaces, err);
    if (status == EXIT_OK) {
        status = start_listening(listener, interfaces, err, "; nothing sent");
    }
    if (status != EXIT_OK) {
        close_order_log(log);
        return status;
    }
    const Say say = [&err](const std::string& text) { message(err, text); };
    status =
        carry_out_change(request, interfaces, listener.board, core_exchanger(interfaces, diagnostic_to(err)),
                         order_log_hooks(log, say), change, say);
    if (!change.refusal.empty()) {
        keep_problem(err, {change.refusal, status, change.advice});
    }
    stop_live_listener(listener);
    close_order_log(log);
    return status;
}

}  // namespace devip::ctl
