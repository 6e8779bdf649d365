/*
 * Follows devices through their announcements and reports each one that appears, changes its
 * address or mask, or falls silent. run_watch listens in spans of at most an hour. What is heard
 * goes through observe, and a regular tick runs expire; both append to one list of events, which
 * is then printed or handed to the caller's callback and emptied. The WatchState outlives the
 * spans, so a new span does not make known devices appear again. The optional metrics file is
 * built from that state, the vanished devices and the counts of ended spans.
 */
#include "ctl/core/watch.hpp"

#include <algorithm>
#include <chrono>
#include <ostream>

#include "ctl/core/input.hpp"
#include "ctl/core/order_log.hpp"
#include "ctl/core/report.hpp"
#include "ctl/core/scan.hpp"
#include "ctl/core/stop.hpp"

namespace devip::ctl {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint32_t TICK_MS = 100;             // vanishing and stop signals are seen this soon
constexpr std::uint32_t LISTEN_SPAN_MS = 3600000;  // one listening; watch starts the next one

// There is no default label, so a compiler that checks switches can point out a kind added later.
// The return after the switch serves vanished.
const char* kind_name(WatchKind kind) {
    switch (kind) {
        case WatchKind::appeared:
            return "appeared";
        case WatchKind::changed:
            return "changed";
        case WatchKind::vanished:
            break;
    }
    return "vanished";
}

Json settings_json(const HeardDevice& device, const std::vector<LocalInterface>& interfaces) {
    return {{"ip", format_ipv4(device.address)},
            {"mask", format_ipv4(device.mask)},
            {"interface", interface_name(device, interfaces)}};
}

// Adds by interface index and never grows `into`, so `into` must already have one entry per
// interface. A shorter or empty `from` leaves the remaining entries as they are.
void add_tallies(std::vector<InterfaceTally>& into, const std::vector<InterfaceTally>& from) {
    for (std::size_t i = 0; i < into.size() && i < from.size(); ++i) {
        into[i].announcements += from[i].announcements;
        into[i].invalid += from[i].invalid;
        into[i].dropped += from[i].dropped;
    }
}

}  // namespace

// Compares the devices just heard with the state and appends to `events`. now_ms must come from
// the same clock that expire is given.
void observe(WatchState& state, const Hearing& hearing, std::uint64_t now_ms,
             std::vector<WatchEvent>& events) {
    // The list may already hold events of earlier calls; only those from this index on get their
    // conflicts worked out below.
    const std::size_t first = events.size();
    for (const std::uint64_t uid : hearing.latest) {
        const HeardDevice* heard = find_device(hearing, uid);
        if (heard == nullptr) {
            continue;
        }
        const HeardDevice& device = *heard;
        const auto known = state.devices.find(device.uid);
        if (known == state.devices.end()) {
            // A full table still refreshes the devices it knows. A new one is neither stored nor
            // reported, and is counted again each time it comes up here, so this is a count of
            // refusals, not of devices.
            if (state.devices.size() >= state.max_devices) {
                ++state.dropped;
                // Grows on demand: a first drop on interface 2 makes three entries, the first two
                // zero. Readers must therefore check the size.
                if (state.dropped_on.size() <= device.interface) {
                    state.dropped_on.resize(device.interface + 1);
                }
                ++state.dropped_on[device.interface];
                continue;
            }
            events.push_back({WatchKind::appeared, device, false, {}, {}});
            state.devices[device.uid] = {device, now_ms};
            continue;
        }
        // Only address and mask make a change. A device heard on another interface with the same
        // settings updates its record without an event.
        if (known->second.device.address != device.address || known->second.device.mask != device.mask) {
            events.push_back({WatchKind::changed, device, true, known->second.device, {}});
        }
        // Comes after the event, which copies the old settings from this record. It runs for
        // unchanged devices too: without the new time, expire would report a device that is still
        // announcing.
        known->second = {device, now_ms};
    }
    if (first == events.size()) {
        return;  // most datagrams repeat what is known: no walk of the devices for them
    }
    std::vector<HeardDevice> known;
    known.reserve(state.devices.size());
    for (const auto& [uid, each] : state.devices) {
        known.push_back(each.device);
    }
    // Built once the whole hearing is merged, so two devices that appear together with the same
    // address both show the conflict. A device known earlier gets no event of its own when a
    // newcomer takes its address.
    const AddressIndex addresses = index_addresses(known);
    for (std::size_t i = first; i < events.size(); ++i) {
        events[i].conflicts = device_conflicts(events[i].device, addresses, state.host);
    }
}

// Removes the devices unheard for too long and appends an event for each. now_ms must not be
// earlier than a stored heard_ms, since the unsigned difference would wrap to a huge age.
void expire(WatchState& state, std::uint64_t now_ms, std::uint32_t vanish_ms,
            std::vector<WatchEvent>& events) {
    for (auto known = state.devices.begin(); known != state.devices.end();) {
        // Strictly more than the limit: with 5000, a device heard at 1000 is kept at 6000 and
        // vanishes at 6001.
        if (now_ms - known->second.heard_ms > vanish_ms) {
            events.push_back(
                {WatchKind::vanished, known->second.device, false, {}, {}, 0, known->second.heard_ms});
            // erase returns the next element, so the loop header has no increment. The event above
            // took its copy of the device first.
            known = state.devices.erase(known);
        } else {
            ++known;
        }
    }
}

// Takes one picture of present devices, vanished devices and interfaces. `tallies`, `interfaces`
// and dropped_on share the same index.
MetricsSnapshot watch_metrics(const WatchState& state, const std::map<std::uint64_t, WatchState::Known>& gone,
                              const std::vector<InterfaceTally>& tallies,
                              const std::vector<LocalInterface>& interfaces, std::int64_t start_unix_ms) {
    MetricsSnapshot snapshot;
    std::vector<HeardDevice> known;
    known.reserve(state.devices.size());
    for (const auto& [uid, each] : state.devices) {
        known.push_back(each.device);
    }
    // Indexes the present devices only, so the address of a vanished one raises no conflict.
    const AddressIndex addresses = index_addresses(known);
    for (const auto& [uid, each] : state.devices) {
        // heard_ms counts from the start of the watch; adding the start in Unix time makes it a
        // wall clock time. A heard_ms of 4000 is 4 seconds after the start.
        snapshot.devices.push_back({each.device, interface_name(each.device, interfaces), true,
                                    start_unix_ms + static_cast<std::int64_t>(each.heard_ms),
                                    device_conflicts(each.device, addresses, state.host)});
    }
    for (const auto& [uid, each] : gone) {
        snapshot.devices.push_back({each.device,
                                    interface_name(each.device, interfaces),
                                    false,
                                    start_unix_ms + static_cast<std::int64_t>(each.heard_ms),
                                    {}});
    }
    // Each chosen interface gets a row, with zeros when nothing was counted on it.
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        const InterfaceTally counted = i < tallies.size() ? tallies[i] : InterfaceTally{};
        // Dropped by the listening's table or by the watcher's own.
        const std::uint64_t refused =
            counted.dropped + (i < state.dropped_on.size() ? state.dropped_on[i] : 0);
        snapshot.lans.push_back({interfaces[i].name, counted.announcements, counted.invalid, refused});
    }
    return snapshot;
}

Description describe_event(const WatchEvent& event, const std::vector<LocalInterface>& interfaces,
                           const std::string& time) {
    // The line reads: "TIME changed UID A/M -> B/N on eth1".
    const std::string interface = interface_name(event.device, interfaces);
    // Each row gives a key, the JSON value, the text and the text's place in the line. Rows are
    // listed in JSON order, while the places put time (0) first, then event and uid (1), the
    // previous settings (2), the current ones (3) and conflicts (4). Rows with the same place keep
    // their listed order.
    return {
        {"event", kind_name(event.kind), std::string(kind_name(event.kind)) + " ", 1},
        {"uid", uid_text(event.device.uid), uid_text(event.device.uid) + " ", 1},
        {"ip", format_ipv4(event.device.address), format_ipv4(event.device.address), 3},
        {"mask", format_ipv4(event.device.mask), "/" + format_ipv4(event.device.mask), 3},
        {"interface", interface, " on " + interface, 3},
        {"previous", event.has_previous ? settings_json(event.previous, interfaces) : Json(nullptr),
         event.has_previous ? address_mask_text(event.previous.address, event.previous.mask) + " -> " : "",
         2},
        {"time", time, time + " ", 0},
        {"conflicts", conflict_names(event.conflicts),
         event.conflicts.empty() ? "" : "  " + conflicts_mark(event.conflicts), 4},
        {"dropped", event.dropped, "", 4},  // the text says it on standard error instead
    };
}

// Shares describe_event with watch_text, so a field added there reaches both forms.
nlohmann::ordered_json watch_json(const WatchEvent& event, const std::vector<LocalInterface>& interfaces,
                                  const std::string& time) {
    return as_json("event", describe_event(event, interfaces, time));
}

std::string watch_text(const WatchEvent& event, const std::vector<LocalInterface>& interfaces,
                       const std::string& time) {
    return as_text(describe_event(event, interfaces, time));
}

int run_watch(const WatchRequest& request, std::ostream& out, std::ostream& err) {
    std::vector<LocalInterface> interfaces;
    const int found = choose_interfaces(request.interfaces, interfaces, err);
    if (found != EXIT_OK) {
        return found;
    }
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    // The one clock of the watch, in 64 bits because 32 bits of milliseconds wrap after about 49
    // days.
    const auto now_ms = [&start] { return ms_since64(start); };
    WatchState state;
    // Read once: an address this PC gains later does not count in the conflicts of this run.
    state.host = host_addresses();
    state.max_devices = request.max_devices;
    std::vector<WatchEvent> events;
    std::uint64_t dropped_before = 0;  // by the listenings that have ended
    // The metrics file's own: the vanished devices' last-seen times (at most
    // max_devices, the oldest forgotten first) and the counts of ended listenings.
    const std::int64_t start_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count() -
                                       static_cast<std::int64_t>(now_ms());
    std::map<std::uint64_t, WatchState::Known> gone;
    // Sized here because add_tallies does not add entries.
    std::vector<InterfaceTally> tallies_before(interfaces.size());
    MetricsSchedule metrics;
    metrics.every_ms = request.metrics_every_ms;
    bool metrics_failing = false;
    // Returns 0, or 1 when the file could not be written (said once until it can again).
    const auto write_metrics = [&](const Hearing& hearing) {
        if (request.metrics_path.empty()) {
            return 0;
        }
        const auto text = [&] {
            // Works on a copy: 100 announcements from ended spans and 5 in the current one show as
            // 105, while tallies_before stays at 100 until the span ends.
            std::vector<InterfaceTally> tallies = tallies_before;
            add_tallies(tallies, hearing.tallies);
            return metrics_text(watch_metrics(state, gone, tallies, interfaces, start_unix_ms));
        };
        if (write_metrics_when_due(metrics, now_ms(), request.metrics_path, text, error) != 0) {
            if (!metrics_failing) {
                message(err, error);
            }
            metrics_failing = true;
            return 1;
        }
        metrics_failing = false;
        return 0;
    };
    // Vanished devices keep their last-seen time; one heard again is present once more.
    const auto remember = [&](const WatchEvent& event) {
        if (request.metrics_path.empty()) {
            return;
        }
        metrics.changed = true;
        if (event.kind != WatchKind::vanished) {
            gone.erase(event.device.uid);
            return;
        }
        // Stores the time it was last heard, not the time it was found missing.
        gone[event.device.uid] = {event.device, event.heard_ms};
        // A call adds at most one entry, so removing one is enough to keep the limit.
        if (gone.size() > state.max_devices) {
            gone.erase(std::min_element(gone.begin(), gone.end(), [](const auto& a, const auto& b) {
                return a.second.heard_ms < b.second.heard_ms;
            }));
        }
    };
    // Tried before any listening, so a path that cannot be written ends the command at once. Later
    // failures only give a message and the watch goes on.
    if (write_metrics(Hearing{}) != 0) {
        return EXIT_ENVIRONMENT;
    }
    std::uint64_t dropped_told = 0;
    std::uint64_t told_ms = 0;
    // Said when drops begin, then at most every DROPPED_NOTICE_MS while they go on.
    const auto tell_dropped = [&](const Hearing& hearing) {
        // Three separate counts: ended spans, the current span and the watcher's own full table.
        // state.dropped runs over the whole watch and so is not added to dropped_before.
        const std::uint64_t dropped = dropped_before + hearing.dropped + state.dropped;
        if (dropped != dropped_told && (dropped_told == 0 || now_ms() - told_ms >= DROPPED_NOTICE_MS)) {
            message(err, dropped_text(dropped));
            dropped_told = dropped;
            told_ms = now_ms();
        }
    };
    // Sends out the waiting events, each stamped with the drops so far. With a request.event
    // callback nothing is written to `out`.
    const auto print = [&](std::uint64_t dropped) {
        for (auto& event : events) {
            event.dropped = dropped;
            remember(event);
            const std::string time = utc_now_text();
            if (request.event) {
                request.event(event, interfaces, time);
                continue;
            }
            // One line and a flush per event, for a pipe.
            out << (request.json ? json_text(watch_json(event, interfaces, time))
                                 : watch_text(event, interfaces, time))
                << std::endl;
        }
        // observe and expire only append, so without this the same events would go out again.
        events.clear();
    };
    // Does not end the listening itself; ended() is asked in the tick and between spans.
    const auto done = [&](const Hearing& hearing) {
        observe(state, hearing, now_ms(), events);
        print(dropped_before + hearing.dropped + state.dropped);
        return false;
    };
    // for_ms of 0 sets no time limit, and only a stop ends the watch.
    const auto ended = [&] {
        return stop_asked(request.stop) || (request.for_ms != 0 && now_ms() >= request.for_ms);
    };
    // The order matters: expire queues the vanished devices, print records them in `gone` through
    // remember, and only then can write_metrics include them.
    const ListenTick tick{TICK_MS, [&](const Hearing& hearing) {
                              expire(state, now_ms(), request.vanish_ms, events);
                              print(dropped_before + hearing.dropped + state.dropped);
                              tell_dropped(hearing);
                              write_metrics(hearing);
                              return ended();
                          }};
    // Listens in spans, so that a long watch never outgrows one window's count.
    while (!ended()) {
        // Each span's own times fit 32 bits; only the watch's clock needs 64.
        const std::uint32_t left = request.for_ms == 0
                                       ? LISTEN_SPAN_MS
                                       : request.for_ms - static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                              now_ms(), request.for_ms));
        // New for each span, so its counts start again from zero; the known devices live in
        // `state`.
        Hearing hearing;
        // With for_ms at 5400000 the spans last 3600000 and then about 1800000. Should the clock
        // pass for_ms after ended() was asked, the cap above makes `left` 0 instead of letting it
        // wrap.
        const ListenSettings settings{ANNOUNCE_PORT, std::min(left, LISTEN_SPAN_MS), request.max_devices,
                                      request.forget_ms};
        if (listen_for_announcements(interfaces, settings, done, tick, hearing, error) != LISTEN_OK) {
            return fail(err, {listening_trouble(error), EXIT_ENVIRONMENT, listening_advice(error)});
        }
        // Added only after the span is over. During it the tick adds the hearing's counts itself,
        // so adding them earlier would count them twice.
        dropped_before += hearing.dropped;
        add_tallies(tallies_before, hearing.tallies);
    }
    // The last counts stay in the file after the watcher has gone.
    metrics.changed = true;
    // Takes an empty Hearing because the last span is already in tallies_before. A failure here
    // leaves the exit status at EXIT_OK.
    write_metrics(Hearing{});
    return EXIT_OK;
}

}  // namespace devip::ctl
