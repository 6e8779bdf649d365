/*
 * Listens for device announcements and either lists what was heard or carries one change to one
 * device. A change opens its log, picks the interfaces and starts a listener, which fills a board
 * from its own side; the target is then looked up on that board, its new address is checked, and
 * the engine sends the orders and can watch the same board for the result. The board is shared, so
 * it is read under its lock or through board_wait. Each step that fails writes a reason and
 * returns an exit status that stops the later ones. Listener and log stay open until the engine
 * has returned.
 */
#include "ctl/commands/actions.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>

#include "commands/commands.hpp"
#include "ctl/core/board.hpp"
#include "ctl/core/listener.hpp"
#include "ctl/core/order_log.hpp"
#include "ctl/core/plan.hpp"
#include "ctl/core/stop.hpp"
#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

constexpr std::uint32_t STOP_CHECK_MS = 20;  // how soon a listening sees a stop

// Only the field chosen by by_uid is compared. A target given by address can therefore match
// several devices, which find_target has to settle.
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
    // A UID names one device, so the first hearing settles it. An address may
    // be announced by two devices in announcements of their own: only the
    // whole window shows that it names one.
    const auto heard = [&request](const Hearing& so_far) {
        // For a target given by address this stays false, so the wait runs to its deadline even
        // after a first match.
        return request.target.by_uid &&
               std::any_of(so_far.devices.begin(), so_far.devices.end(),
                           [&request](const HeardDevice& device) { return matches(request.target, device); });
    };
    // The wait ends on a match by UID, at the deadline or on a stop. It returns its own Hearing,
    // so the code below works on that result and not on the live board.
    const Hearing hearing = board_wait(
        board, heard, std::chrono::steady_clock::now() + std::chrono::milliseconds(request.window_ms),
        [&request] { return stop_asked(request.stop); });
    // Tested before the result is looked at, so that an interrupted wait is not reported as a
    // device that was not heard.
    if (stop_asked(request.stop)) {
        say("stopped before anything was sent");
        return EXIT_INTERRUPTED;
    }
    std::vector<HeardDevice> found;
    std::copy_if(hearing.devices.begin(), hearing.devices.end(), std::back_inserter(found),
                 [&request](const HeardDevice& device) { return matches(request.target, device); });
    if (found.empty()) {
        say("device " + target_text(request.target) + " not heard on " + interface_names(interfaces) +
            " within " + std::to_string(request.window_ms) + " ms; nothing sent");
        return EXIT_NOT_FOUND;
    }
    // Sending to one of several matches would be a guess, so the UIDs are listed and the user must
    // choose. Each UID is written with a space before it, which also separates the first from the
    // colon.
    if (found.size() > 1) {
        std::string uids;
        for (const auto& device : found) {
            uids += " " + uid_text(device.uid);
        }
        say("several devices announce " + target_text(request.target) + ":" + uids +
            "; name one by its UID; nothing sent");
        return EXIT_USAGE;
    }
    // From here on the change is addressed by UID, even when the user named the device by its
    // address.
    change.change = change_of(request, found[0].uid);
    // Marks the "before" fields as filled. The --no-scan path does not come through here and so
    // has no earlier settings to report.
    change.before_known = true;
    change.before_address = found[0].address;
    change.before_mask = found[0].mask;
    // The heard device stores an index, not a name. It is valid only for the same list, in the
    // same order, that the listener was started with.
    change.interface = interfaces[found[0].interface].name;
    change.local_ip = interfaces[found[0].interface].address;
    return EXIT_OK;
}

}  // namespace

// Builds the text from what the platform reports about the port. Two holders give "a (pid 1), b
// (pid 2)"; with none reported the text says "another program", and an empty `where` leaves out
// the "on" part.
std::string port_trouble(std::uint16_t port, const std::string& where) {
    std::string holders;
    for (const auto& holder : platform::udp_port_holders(port)) {
        holders += (holders.empty() ? "" : ", ") + holder.name + " (pid " + std::to_string(holder.pid) + ")";
    }
    return "port " + std::to_string(port) + (where.empty() ? "" : " on " + where) + " is held by " +
           (holders.empty() ? std::string("another program") : holders) + "; devipctl doctor tells more";
}

CommandDiagnostic diagnostic_to(std::ostream& err) {
    // Copies of the returned function share this one mutex, so lines from several threads do not
    // mix. A std::function must be copyable and a mutex is not, hence the shared_ptr. `err` is
    // held by reference and must outlive every copy.
    auto lock = std::make_shared<std::mutex>();
    return [&err, lock](const std::string& what, const std::string& reason) {
        const std::lock_guard<std::mutex> guard(*lock);
        message(err, what + ": " + reason);
    };
}

std::string listening_trouble(const std::string& error) {
    // The listener reports its failure only as text, so a held port is recognised by the system's
    // own wording for "address in use" inside it. Rewording the error before this point would lose
    // the port holder's name.
    const bool held =
        error.find(std::make_error_code(std::errc::address_in_use).message()) != std::string::npos;
    return held ? error + " (" + port_trouble(ANNOUNCE_PORT, "") + ")" : error;
}

int start_listening(LiveListener& listener, const std::vector<LocalInterface>& interfaces, std::ostream& err,
                    const std::string& suffix) {
    std::string error;
    // On failure the listener counts as not started: the caller returns without stopping it.
    if (start_live_listener(listener, interfaces, error) != 0) {
        message(err, listening_trouble(error) + suffix);
        return EXIT_ENVIRONMENT;
    }
    return EXIT_OK;
}

int check_request_address(const ChangeRequest& request, std::uint64_t uid,
                          const std::vector<HostAddress>& host, const std::vector<HeardDevice>& devices,
                          std::string& reason) {
    if (request.action == Action::dhcp_on) {
        return ADDRESS_OK;
    }
    // DHCP off gives the device a static address of its own, so it is checked in the same role as
    // set-ip; only set-root-ip uses the root role.
    const AddressRole role =
        request.action == Action::set_root_ip ? AddressRole::root_ip : AddressRole::device_ip;
    // The result is passed on unchanged, because carry_out_change hands it to override_words to
    // build the rest of the refusal.
    return check_new_address(request.address, role, uid, request.rules, host, devices, reason);
}

Change change_of(const ChangeRequest& request, std::uint64_t uid) {
    Change change;
    change.uid = uid;
    // set_ip and dhcp_off leave the switch to share the address lines below, while set_root_ip and
    // dhcp_on return early and leave the device's own address unset. A new action needs a case
    // here, or it would get an address without has_address.
    switch (request.action) {
        case Action::set_ip:
            change.has_address = true;
            break;
        case Action::set_root_ip:
            change.has_root = true;
            change.root_address = request.address;
            change.root_mask = request.mask;
            return change;
        case Action::dhcp_on:
            change.dhcp = DhcpWish::on;
            return change;
        case Action::dhcp_off:
            change.has_address = true;
            change.dhcp = DhcpWish::off;
            break;
    }
    change.address = request.address;
    change.mask = request.mask;
    return change;
}

// Prints the list first and judges the result afterwards, so a listing that ends with
// EXIT_NOT_FOUND may still have written devices to `out`.
int run_list(const ListRequest& request, std::ostream& out, std::ostream& err) {
    std::vector<LocalInterface> interfaces;
    const int chosen = choose_interfaces(request.interfaces, interfaces, err);
    if (chosen != EXIT_OK) {
        return chosen;
    }
    if (request.progress) {
        message(err, "listening on " + interface_names(interfaces) + " for up to " +
                         std::to_string(request.window_ms) + " ms");
    }
    // With until at 0 this never ends the listening early. With 3 it ends it once the third device
    // is on the list.
    const auto enough = [&request](const Hearing& so_far) {
        return request.until != 0 && so_far.devices.size() >= request.until;
    };
    Hearing hearing;
    std::string error;
    const ListenTick tick{STOP_CHECK_MS, [&request](const Hearing&) { return stop_asked(request.stop); }};
    if (listen_for_announcements(interfaces,
                                 ListenSettings{ANNOUNCE_PORT, request.window_ms, request.max_devices},
                                 enough, tick, hearing, error) != LISTEN_OK) {
        message(err, listening_trouble(error));
        return EXIT_ENVIRONMENT;
    }
    // JSON is tested before CSV, so it wins if both are set. Both are written even when nothing
    // was heard, leaving an empty result or a bare header line; the text form then writes nothing.
    if (request.json) {
        out << json_text(list_json(hearing, interfaces, host_addresses())) << std::endl;
    } else if (request.csv) {
        out << PLAN_CSV_HEADER;
        const auto host = host_addresses();
        for (const auto& device : sorted_devices(hearing, interfaces)) {
            // Conflicts are looked up among all the devices heard and this PC's own addresses, so
            // each row is compared with the whole listing and not just the rows before it.
            out << plan_csv_row(device.uid, device.address, device.mask,
                                device_conflicts(device.uid, device.address, hearing.devices, host));
        }
        // The rows end without std::endl, so the flush is made here, before any message goes to
        // the other stream.
        out << std::flush;
    } else if (!hearing.devices.empty()) {
        out << list_text(hearing, interfaces, host_addresses(), request.header) << std::flush;
    }
    std::size_t invalid = 0;
    for (const auto& tally : hearing.tallies) {
        invalid += tally.invalid;
    }
    // Invalid datagrams are counted per tally and added up. The line is left out for JSON and CSV,
    // while the one about dropped devices is written in every format.
    if (invalid != 0 && !request.json && !request.csv) {
        message(err, std::to_string(invalid) + " invalid datagram(s) skipped");
    }
    if (hearing.dropped != 0) {
        message(err, dropped_text(hearing.dropped) + "; --max-devices keeps more");
    }
    if (hearing.devices.empty()) {
        message(err, "no device heard on " + interface_names(interfaces) + " within " +
                         std::to_string(request.window_ms) + " ms");
        return EXIT_NOT_FOUND;
    }
    // With --until 5 and three devices heard, the three are already printed, the line says "heard
    // 3 of the 5 devices asked for", and the status tells a script that the list fell short.
    if (request.until != 0 && hearing.devices.size() < request.until) {
        message(err, "heard " + std::to_string(hearing.devices.size()) + " of the " +
                         std::to_string(request.until) + " devices asked for");
        return EXIT_NOT_FOUND;
    }
    return EXIT_OK;
}

// The order matters: find the device, check its address, stop here for a dry run, and only then
// hand over to the engine. Everything before run_changes sends nothing.
int carry_out_change(const ChangeRequest& request, const std::vector<LocalInterface>& interfaces,
                     DeviceBoard& board, const Exchanger& exchange, const EngineHooks& hooks,
                     ChangeOutcome& change, const Say& say) {
    const auto start = std::chrono::steady_clock::now();
    // Clears whatever the caller passed in, so an early return cannot show results of an earlier
    // change.
    change = ChangeOutcome{};
    if (request.no_scan) {
        // Without a scan the UID is taken straight from the request, so the target must have been
        // given by UID.
        change.change = change_of(request, request.target.uid);
    } else if (const int found = find_target(request, interfaces, board, change, say); found != EXIT_OK) {
        // The outcome still carries the wished change for a report. A target known only by its
        // address has no UID yet, so 0 is filled in.
        change.change = change_of(request, request.target.by_uid ? request.target.uid : 0);
        // Only silence counts as not_found. A stop, or several devices with one address, becomes
        // not_started.
        change.outcome = found == EXIT_NOT_FOUND ? Outcome::not_found : Outcome::not_started;
        return found;
    }
    std::vector<HeardDevice> heard;
    {
        // The listener keeps changing the board while this runs, so the devices are copied under
        // the lock and the address check then works on the copy without holding it.
        const std::lock_guard<std::mutex> guard(board.lock);
        heard = board.hearing.devices;
    }
    std::string reason;
    // This runs with --no-scan too, against this PC's addresses and whatever the board holds by
    // then. The UID goes along so that the device itself can be told from the others.
    if (const int refused =
            check_request_address(request, change.change.uid, host_addresses(), heard, reason);
        refused != ADDRESS_OK) {
        say(reason + override_words(refused) + "; nothing sent");
        change.outcome = Outcome::not_started;
        return EXIT_USAGE;
    }
    if (request.dry_run) {
        change.elapsed_ms = ms_since(start);
        return EXIT_OK;
    }
    EngineSettings settings;
    settings.jobs = 1;
    settings.verify = request.verify;
    settings.verify_ms = request.verify_ms;
    // The waiting line is written only if the engine is to verify and the change has a result that
    // the device announces; otherwise it would promise a wait that does not take place.
    if (request.progress && announces_result(change.change) && request.verify) {
        say("sending, then waiting up to " + std::to_string(request.verify_ms) + " ms for " +
            uid_text(change.change.uid) + " to announce " +
            address_mask_text(change.change.address, change.change.mask));
    }
    // The engine works on a list of rows, so the change goes in as a copy in a list of one and is
    // read back afterwards. The settings found by the scan travel with that copy.
    std::vector<ChangeOutcome> changes{change};
    run_changes(changes, exchange, board, settings, hooks);
    change = changes[0];
    // Set after the copy back, which would overwrite it. It covers the whole run, including the
    // time spent looking for the target.
    change.elapsed_ms = ms_since(start);
    // A change ended by its log line has no order of its own.
    if (change.outcome == Outcome::local && !change.orders.empty() &&
        change.orders.back().report.local_failure == LocalFailure::port_held) {
        say(port_trouble(COMMAND_PORT, change.interface));
    }
    // A failed log line turns a successful change into EXIT_ENVIRONMENT. A change that failed by
    // itself keeps its own status, which says more.
    return change.log_failed && outcome_ok(change) ? EXIT_ENVIRONMENT : exit_status_of(change.outcome);
}

EngineHooks order_log_hooks(OrderLog& log, const Say& say) {
    EngineHooks hooks;
    // The log is captured by reference and must stay open as long as the hooks are used; `say` is
    // copied. A line that cannot be written is reported as a failure, and the message says that
    // the order is not sent.
    hooks.order_sending = [&log, say](const ChangeOutcome& change, Action action, std::string& order_id) {
        std::string error;
        if (append_sending(log, change, action, order_id, error) != 0) {
            say(error + "; the order is not sent");
            return 1;
        }
        return 0;
    };
    // By now the order has been tried, so a failure here cannot hold it back; it is only said and
    // returned to the engine.
    hooks.order_done = [&log, say](const ChangeOutcome& change, const SentOrder& order) {
        std::string error;
        if (append_order(log, change, order, error) != 0) {
            say(error);
            return 1;
        }
        return 0;
    };
    return hooks;
}

int run_change_outcome(const ChangeRequest& request, ChangeOutcome& change, std::ostream& err) {
    OrderLog log;
    std::string error;
    // The log is opened before anything else, so a path that cannot be written ends the change
    // before an interface is touched. A dry run sends no orders and opens no log.
    if (!request.dry_run && !request.log_path.empty() && open_order_log(log, request.log_path, error) != 0) {
        message(err, error + "; nothing sent");
        return EXIT_ENVIRONMENT;
    }
    std::vector<LocalInterface> interfaces;
    LiveListener listener;
    int status = choose_interfaces(request.interfaces, interfaces, err);
    // The listener starts only if the interfaces were found, and either failure leaves through the
    // same exit below.
    if (status == EXIT_OK) {
        status = start_listening(listener, interfaces, err, "; nothing sent");
    }
    if (status != EXIT_OK) {
        // Only the log is closed on this path, since no listener is running.
        close_order_log(log);
        return status;
    }
    const Say say = [&err](const std::string& text) { message(err, text); };
    // The exchanger and the hooks are temporaries that live until this call returns, and they use
    // `interfaces`, `log` and `err` only within it.
    status = carry_out_change(request, interfaces, listener.board,
                              core_exchanger(interfaces, false, diagnostic_to(err)),
                              order_log_hooks(log, say), change, say);
    // The board belongs to the listener, so the listener can stop only after carry_out_change has
    // returned. The log closes last, once no hook can write to it.
    stop_live_listener(listener);
    close_order_log(log);
    return status;
}

int run_change(const ChangeRequest& request, std::ostream& out, std::ostream& err) {
    ChangeOutcome change;
    const int status = run_change_outcome(request, change, err);
    if (request.dry_run && status == EXIT_OK) {
        out << (request.json ? json_text(change_plan_json(change)) : change_plan_text(change)) << std::endl;
    } else if (!change.orders.empty() || change.outcome == Outcome::done || change.log_failed) {
        // An early failure has already been explained on `err`, so a report is printed only if
        // there is an order, a finished change or a log failure to show.
        out << (request.json ? json_text(change_json(change)) : change_text(change)) << std::endl;
    }
    // The stop is asked for again after the report, so an interrupted run returns EXIT_INTERRUPTED
    // even if its change went through.
    return stop_asked(request.stop) ? EXIT_INTERRUPTED : status;
}

std::uint32_t ms_since(std::chrono::steady_clock::time_point start) {
    // The steady clock keeps the result right when the system time is changed. The 32-bit result
    // holds about 49 days of milliseconds before it wraps.
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

void message(std::ostream& err, const std::string& text) {
    // The whole text passes through printable here, so callers can add names and error texts from
    // elsewhere without treating them first.
    err << "devipctl: " << printable(text) << std::endl;
}

int choose_interfaces(const std::vector<std::string>& names, std::vector<LocalInterface>& interfaces,
                      std::ostream& err, const std::string& suffix) {
    std::string error;
    const int found = find_interfaces(names, interfaces, error);
    if (found != INTERFACES_OK) {
        message(err, error + suffix);
        // A name that does not exist is the user's mistake and gives EXIT_USAGE; any other failure
        // lies with the machine and gives EXIT_ENVIRONMENT.
        return found == INTERFACES_UNKNOWN ? EXIT_USAGE : EXIT_ENVIRONMENT;
    }
    return EXIT_OK;
}

}  // namespace devip::ctl
