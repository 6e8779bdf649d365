#include "ctl/core/scan.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <ostream>
#include <system_error>

#include "ctl/core/advice.hpp"
#include "ctl/core/conflicts.hpp"
#include "ctl/core/input.hpp"
#include "ctl/core/netbox.hpp"
#include "ctl/core/plan.hpp"
#include "ctl/core/report.hpp"
#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

constexpr std::uint32_t STOP_CHECK_MS = 20;  // how soon a listening sees a stop

}  // namespace

void message(std::ostream& err, const std::string& text) {
    err << "devipctl: " << printable(text) << std::endl;
}

void keep_problem(std::ostream& err, const Problem& problem) {
    if (auto* kept = dynamic_cast<ProblemStream*>(&err)) {
        kept->problems.push_back(problem);
    }
}

int fail(std::ostream& err, const Problem& problem) {
    message(err, problem.message);
    if (!problem.advice.empty()) {
        message(err, problem.advice);
    }
    keep_problem(err, problem);
    return problem.exit_status;
}

namespace {

// After an --interface that is none: the nearest of this PC's names, and all of them.
std::string interfaces_advice(const std::vector<std::string>& names) {
    std::vector<LocalInterface> all;
    std::string error;
    if (find_interfaces({}, all, error) != INTERFACES_OK) {
        return {};
    }
    std::vector<std::string> known;
    for (const auto& each : all) {
        known.push_back(each.name);
    }
    std::string nearest;
    for (const auto& name : names) {
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            nearest = nearest_word(name, known, std::max<std::size_t>(1, name.size() / 3));
            break;
        }
    }
    return (nearest.empty() ? std::string() : "did you mean " + nearest + "? ") + "the interfaces are " +
           interface_names(all);
}

}  // namespace

int choose_interfaces(const std::vector<std::string>& names, std::vector<LocalInterface>& interfaces,
                      std::ostream& err, const std::string& suffix) {
    std::string error;
    const int found = find_interfaces(names, interfaces, error);
    if (found == INTERFACES_UNKNOWN) {
        return fail(err, {error + suffix, EXIT_USAGE, interfaces_advice(names)});
    }
    if (found != INTERFACES_OK) {
        return fail(err, {error + suffix, EXIT_ENVIRONMENT});
    }
    return EXIT_OK;
}

std::uint32_t ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

std::string port_trouble(std::uint16_t port, const std::string& where) {
    const std::string holders = port_holders_text(port);
    return "port " + std::to_string(port) + (where.empty() ? "" : " on " + where) + " is held by " +
           (holders.empty() ? std::string("another program") : holders) + "; devipctl doctor tells more";
}

namespace {

bool port_held(const std::string& error) {
    return error.find(std::make_error_code(std::errc::address_in_use).message()) != std::string::npos;
}

}  // namespace

std::string listening_trouble(const std::string& error) {
    return port_held(error) ? error + " (" + port_trouble(ANNOUNCE_PORT, "") + ")" : error;
}

std::string listening_advice(const std::string& error) {
    if (!port_held(error)) {
        return {};
    }
    AdviceFacts facts;
    facts.port = ANNOUNCE_PORT;
    facts.holders = port_holders_text(ANNOUNCE_PORT);
    return advice_text(Outcome::local, facts);
}

CommandDiagnostic diagnostic_to(std::ostream& err) {
    auto lock = std::make_shared<std::mutex>();
    return [&err, lock](const std::string& what, const std::string& reason) {
        const std::lock_guard<std::mutex> guard(*lock);
        message(err, what + ": " + reason);
    };
}

int start_listening(LiveListener& listener, const std::vector<LocalInterface>& interfaces, std::ostream& err,
                    const std::string& suffix) {
    std::string error;
    if (start_live_listener(listener, interfaces, error) != 0) {
        return fail(err, {listening_trouble(error) + suffix, EXIT_ENVIRONMENT, listening_advice(error)});
    }
    return EXIT_OK;
}

namespace {

// The last line of a listing that heard nothing on an interface where the firewall may drop it (Windows).
void tell_silence(const Hearing& hearing, const std::vector<LocalInterface>& interfaces, std::ostream& err) {
    std::vector<std::string> silent;
    for (std::size_t i = 0; i < interfaces.size() && i < hearing.tallies.size(); ++i) {
        if (hearing.tallies[i].announcements == 0) {
            silent.push_back(interfaces[i].address);
        }
    }
    const std::string hint = platform::firewall_silence_hint(silent, ANNOUNCE_PORT);
    if (!hint.empty()) {
        message(err, hint);
    }
}

}  // namespace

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
    const auto enough = [&request](const Hearing& so_far) {
        return request.until != 0 && so_far.devices.size() >= request.until;
    };
    Hearing hearing;
    std::string error;
    const ListenTick tick{STOP_CHECK_MS, [&request](const Hearing&) { return stop_asked(request.stop); }};
    if (listen_for_announcements(interfaces,
                                 ListenSettings{ANNOUNCE_PORT, request.window_ms, request.max_devices},
                                 enough, tick, hearing, error) != LISTEN_OK) {
        return fail(err, {listening_trouble(error), EXIT_ENVIRONMENT, listening_advice(error)});
    }
    if (request.heard) {
        request.heard(hearing, interfaces);
    } else if (request.json) {
        out << json_text(list_json(hearing, interfaces, host_addresses())) << std::endl;
    } else if (request.csv) {
        out << PLAN_CSV_HEADER;
        const auto host = host_addresses();
        for (const auto& device : sorted_devices(hearing, interfaces)) {
            out << plan_csv_row(device.uid, device.address, device.mask,
                                device_conflicts(device, hearing.devices, host));
        }
        out << std::flush;
    } else if (request.netbox) {
        out << NETBOX_CSV_HEADER;
        const auto host = host_addresses();
        for (const auto& device : sorted_devices(hearing, interfaces)) {
            const std::string left_out =
                netbox_left_out(device.mask, device_conflicts(device, hearing.devices, host));
            if (left_out.empty()) {
                out << netbox_row(device.uid, device.address, device.mask,
                                  interface_name(device, interfaces));
            } else {
                message(err, uid_text(device.uid) + " at " + format_ipv4(device.address) +
                                 " left out of the import: " + left_out);
            }
        }
        out << std::flush;
    } else if (!hearing.devices.empty()) {
        out << list_text(hearing, interfaces, host_addresses(), request.header) << std::flush;
    }
    std::size_t invalid = 0;
    for (const auto& tally : hearing.tallies) {
        invalid += tally.invalid;
    }
    if (invalid != 0 && !request.json && !request.csv && !request.netbox) {
        message(err, std::to_string(invalid) + " invalid datagram(s) skipped");
    }
    if (hearing.dropped != 0) {
        message(err, dropped_text(hearing.dropped) + "; --max-devices keeps more");
    }
    int status = EXIT_OK;
    const std::string not_found =
        advice_text(Outcome::not_found, not_found_facts(0, {}, interfaces, request.window_ms));
    if (hearing.devices.empty()) {
        status = fail(err, {"no device heard on " + interface_names(interfaces) + " within " +
                                std::to_string(request.window_ms) + " ms",
                            EXIT_NOT_FOUND, not_found});
    } else if (request.until != 0 && hearing.devices.size() < request.until) {
        status = fail(err, {"heard " + std::to_string(hearing.devices.size()) + " of the " +
                                std::to_string(request.until) + " devices asked for",
                            EXIT_NOT_FOUND, not_found});
    }
    if (!request.heard) {
        tell_silence(hearing, interfaces, err);
    }
    return status;
}

std::uint64_t ms_since64(std::chrono::steady_clock::time_point start) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

}  // namespace devip::ctl
