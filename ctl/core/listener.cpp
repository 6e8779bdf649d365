#include "ctl/core/listener.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "ctl/core/capture.hpp"
#include "ctl/core/input.hpp"
#include "discovery/announcement.hpp"
#include "discovery/local_interfaces.hpp"
#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

// One interface's socket and the datagram it is receiving.
struct Ear {
    explicit Ear(asio::io_context& io) : socket(io), buffer(LISTEN_BUFFER_SIZE) {}
    asio::ip::udp::socket socket;
    std::vector<std::uint8_t> buffer;
    asio::ip::udp::endpoint sender;
    asio::ip::udp::endpoint local;  // the interface's address and the port, as a capture shows it
};

// The listening of one call: its loop, sockets and timer, and the one place that stops them.
struct Listening {
    asio::io_context io;
    asio::steady_timer timer{io};
    asio::steady_timer tick_timer{io};
    std::vector<std::unique_ptr<Ear>> ears;
    Hearing& hearing;
    const HearingDone& done;
    Capture* capture = process_capture();  // nullptr: no --pcap
    bool stopped = false;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::uint32_t forget_ms = 0;
    std::uint32_t swept_ms = 0;

    Listening(Hearing& heard, const HearingDone& is_done) : hearing(heard), done(is_done) {}

    std::uint32_t now_ms() const {
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count());
    }

    void stop() {
        if (stopped) {
            return;
        }
        stopped = true;
        std::error_code ignored;
        timer.cancel();
        tick_timer.cancel();
        for (auto& ear : ears) {
            ear->socket.close(ignored);
        }
    }

    void ask(const ListenTick& tick) {
        tick_timer.expires_after(std::chrono::milliseconds(tick.every_ms));
        tick_timer.async_wait([this, &tick](const std::error_code& error) {
            if (stopped || error) {
                return;
            }
            if (tick.stop(hearing)) {
                stop();
                return;
            }
            ask(tick);
        });
    }

    void receive(std::size_t index) {
        Ear& ear = *ears[index];
        ear.socket.async_receive_from(asio::buffer(ear.buffer), ear.sender,
                                      [this, index](const std::error_code& error, std::size_t bytes) {
                                          if (stopped) {
                                              return;
                                          }
                                          on_datagram(index, error, bytes);
                                      });
    }

    void show_capture(const Ear& ear, std::size_t bytes) const {
        if (capture != nullptr) {
            capture_datagram(*capture, {ear.sender, ear.local, ear.buffer.data(), bytes,
                                        std::chrono::system_clock::now()});
        }
    }

    void on_datagram(std::size_t index, const std::error_code& error, std::size_t bytes) {
        if (error == asio::error::message_size) {
            ++hearing.tallies[index].invalid;  // longer than any announcement
        } else if (error) {
            return;  // this socket is done; the others listen on
        } else {
            show_capture(*ears[index], bytes);
            const std::uint32_t now = now_ms();
            sweep_silent(hearing, forget_ms, swept_ms, now);
            const auto& from = ears[index]->sender.address();
            const Ipv4Bytes source = from.is_v4() ? from.to_v4().to_bytes() : Ipv4Bytes{};
            if (merge_datagram(hearing, index, ears[index]->buffer.data(), bytes, now, source) && done &&
                done(hearing)) {
                stop();
                return;
            }
        }
        receive(index);
    }
};

}  // namespace

bool announced_twice(const HeardDevice& device) {
    return device.switched && device.heard_ms - device.switched_ms <= DUPLICATE_UID_MS;
}

namespace {

bool same_announcer(const HeardDevice& a, const HeardDevice& b) {
    const Ipv4Bytes unknown{};
    return a.source == unknown || b.source == unknown ? a.interface == b.interface : a.source == b.source;
}

}  // namespace

bool hear_device(Hearing& hearing, const HeardDevice& device) {
    const auto place = hearing.places.find(device.uid);
    if (place != hearing.places.end()) {
        HeardDevice& kept = hearing.devices[place->second];
        HeardDevice heard = device;
        // A forged or cloned UID: the announcer before this one is kept beside it.
        if (!same_announcer(kept, device)) {
            heard.switched = true;
            heard.other_interface = kept.interface;
            heard.other_source = kept.source;
            heard.switched_ms = device.heard_ms;
        } else {
            heard.switched = kept.switched;
            heard.other_interface = kept.other_interface;
            heard.other_source = kept.other_source;
            heard.switched_ms = kept.switched_ms;
        }
        kept = heard;
        return true;
    }
    if (hearing.devices.size() >= hearing.max_devices) {
        ++hearing.dropped;
        if (device.interface < hearing.tallies.size()) {
            ++hearing.tallies[device.interface].dropped;
        }
        return false;
    }
    hearing.places.emplace(device.uid, hearing.devices.size());
    hearing.devices.push_back(device);
    return true;
}

std::size_t forget_devices(Hearing& hearing, std::uint32_t now_ms, std::uint32_t forget_ms) {
    const std::size_t before = hearing.devices.size();
    const auto stale = [now_ms, forget_ms](const HeardDevice& device) {
        return now_ms - device.heard_ms > forget_ms;
    };
    hearing.devices.erase(std::remove_if(hearing.devices.begin(), hearing.devices.end(), stale),
                          hearing.devices.end());
    if (hearing.devices.size() != before) {
        hearing.places.clear();
        for (std::size_t i = 0; i < hearing.devices.size(); ++i) {
            hearing.places.emplace(hearing.devices[i].uid, i);
        }
    }
    return before - hearing.devices.size();
}

void sweep_silent(Hearing& hearing, std::uint32_t forget_ms, std::uint32_t& swept_ms, std::uint32_t now_ms) {
    if (forget_ms != 0 && now_ms - swept_ms >= std::min(forget_ms, FORGET_SWEEP_MS)) {
        forget_devices(hearing, now_ms, forget_ms);
        swept_ms = now_ms;
    }
}

std::string dropped_text(std::uint64_t dropped) {
    if (dropped == 0) {
        return {};
    }
    return "table full: " + std::to_string(dropped) + " announcement" + (dropped == 1 ? "" : "s") +
           " dropped (a flood?)";
}

bool every_interface_heard(const Hearing& hearing, std::size_t interfaces) {
    return hearing.tallies.size() >= interfaces &&
           std::all_of(hearing.tallies.begin(),
                       hearing.tallies.begin() + static_cast<std::ptrdiff_t>(interfaces),
                       [](const InterfaceTally& tally) { return tally.announcements != 0; });
}

bool merge_datagram(Hearing& hearing, std::size_t interface, const std::uint8_t* data, std::size_t size,
                    std::uint32_t now_ms, const Ipv4Bytes& source) {
    if (hearing.tallies.size() <= interface) {
        hearing.tallies.resize(interface + 1);
    }
    std::size_t records = 0;
    // The datagram's own length: a short one lacks its CRC and is invalid.
    if (check_announcement(data, size, records) != ANNOUNCEMENT_VALID) {
        ++hearing.tallies[interface].invalid;
        return false;
    }
    ++hearing.tallies[interface].announcements;
    ++hearing.datagrams;
    hearing.latest.clear();
    for (const DeviceRecord& record : announced_records(data, size, records)) {
        HeardDevice heard{record_uid(record), record_address(record), record_mask(record),
                          interface,          hearing.datagrams,      now_ms};
        heard.source = source;
        if (hear_device(hearing, heard)) {
            hearing.latest.push_back(heard.uid);
        }
    }
    return true;
}

const HeardDevice* find_device(const Hearing& hearing, std::uint64_t uid) {
    if (hearing.places.size() == hearing.devices.size() && !hearing.devices.empty()) {
        const auto place = hearing.places.find(uid);
        return place == hearing.places.end() ? nullptr : &hearing.devices[place->second];
    }
    const auto found = std::find_if(hearing.devices.begin(), hearing.devices.end(),
                                    [uid](const HeardDevice& device) { return device.uid == uid; });
    return found == hearing.devices.end() ? nullptr : &*found;
}

int listen_for_announcements(const std::vector<LocalInterface>& interfaces, const ListenSettings& settings,
                             const HearingDone& done, Hearing& hearing, std::string& error) {
    return listen_for_announcements(interfaces, settings, done, ListenTick{}, hearing, error);
}

int listen_for_announcements(const std::vector<LocalInterface>& interfaces, const ListenSettings& settings,
                             const HearingDone& done, const ListenTick& tick, Hearing& hearing,
                             std::string& error) {
    const auto start = std::chrono::steady_clock::now();
    hearing = Hearing{};
    hearing.tallies.resize(interfaces.size());
    hearing.max_devices = settings.max_devices;
    Listening listening(hearing, done);
    listening.forget_ms = settings.forget_ms;
    try {
        const std::vector<unsigned> indices = listening_indices(interfaces);
        for (std::size_t i = 0; i < interfaces.size(); ++i) {
            listening.ears.push_back(std::make_unique<Ear>(listening.io));
            Ear& ear = *listening.ears.back();
            if (open_listening_socket(ear.socket, interfaces[i], indices[i], settings.port, error)) {
                listening.stop();
                listening.io.run();
                return LISTEN_CANNOT_BIND;
            }
            ear.local =
                asio::ip::udp::endpoint(asio::ip::make_address_v4(interfaces[i].address), settings.port);
        }
        for (std::size_t i = 0; i < listening.ears.size(); ++i) {
            listening.receive(i);
        }
        listening.timer.expires_after(std::chrono::milliseconds(settings.window_ms));
        listening.timer.async_wait([&listening](const std::error_code& ec) {
            if (!ec) {
                listening.stop();
            }
        });
        if (tick.every_ms != 0 && tick.stop) {
            listening.ask(tick);
        }
        listening.io.run();
    } catch (const std::exception& failure) {
        error = std::string("listening failed: ") + failure.what();
        listening.stop();
        return LISTEN_CANNOT_BIND;
    }
    hearing.elapsed_ms = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
    return LISTEN_OK;
}

std::vector<unsigned> listening_indices(const std::vector<LocalInterface>& interfaces) {
    const bool unnamed = std::any_of(interfaces.begin(), interfaces.end(),
                                     [](const LocalInterface& interface) { return interface.index == 0; });
    const auto host = unnamed ? platform::interface_addresses() : std::vector<platform::InterfaceAddress>{};
    std::vector<unsigned> indices;
    for (const auto& interface : interfaces) {
        std::error_code ec;
        const auto local = asio::ip::make_address_v4(interface.address, ec);
        indices.push_back(interface.index != 0 ? interface.index
                          : ec                 ? 0
                                               : platform::interface_index_of(host, local));
    }
    return indices;
}

std::error_code open_listening_socket(asio::ip::udp::socket& socket, const LocalInterface& interface,
                                      unsigned index, std::uint16_t port, std::string& error) {
    std::error_code ec;
    const auto local = asio::ip::make_address_v4(interface.address, ec);
    if (!ec) {
        ec = platform::open_shared_broadcast_socket(socket, local, port, index);
    }
    if (ec) {
        error = "cannot listen on " + interface.name + " (" + interface.address + ") port " +
                std::to_string(port) + ": " + ec.message();
    }
    return ec;
}

namespace {

// Why `name` is not among the usable interfaces: switched off, without an IPv4 address, or unknown.
std::string missing_interface_text(const std::string& name) {
    const auto links = platform::list_links();
    const auto link = std::find_if(links.begin(), links.end(),
                                   [&name](const platform::LinkState& each) { return each.name == name; });
    if (link == links.end()) {
        return "no IPv4 interface named \"" + name + "\"";
    }
    if (!link->up) {
        return "interface \"" + name + "\" is down (administratively); ip link set " + name +
               " up brings it up";
    }
    if (link->known && !link->carrier) {
        return "interface \"" + name + "\" has no link (no cable, or the far end is off)";
    }
    return "interface \"" + name + "\" has no IPv4 address";
}

}  // namespace

int find_interfaces(const std::vector<std::string>& names, std::vector<LocalInterface>& interfaces,
                    std::string& error) {
    interfaces.clear();
    const auto host = platform::local_ipv4_interfaces();
    if (host.empty()) {
        error = "this host has no IPv4 interface that is up";
        return INTERFACES_NONE;
    }
    for (const auto& name : names) {
        if (std::none_of(host.begin(), host.end(),
                         [&name](const auto& entry) { return entry.name == name; })) {
            error = missing_interface_text(name);
            return INTERFACES_UNKNOWN;
        }
    }
    for (const auto& entry : host) {
        if (names.empty() || std::find(names.begin(), names.end(), entry.name) != names.end()) {
            LocalInterface interface { entry.name, entry.address, {}, entry.index };
            if (entry.mask.is_unspecified()) {
                lookup_subnet_mask(interface.mask, interface.address);
            } else {
                interface.mask = entry.mask.to_bytes();
            }
            interfaces.push_back(interface);
        }
    }
    return INTERFACES_OK;
}

std::string interface_name(const HeardDevice& device, const std::vector<LocalInterface>& interfaces) {
    return device.interface < interfaces.size() ? interfaces[device.interface].name : std::string();
}

std::string interface_names(const std::vector<LocalInterface>& interfaces) {
    std::string names;
    for (const auto& interface : interfaces) {
        names += (names.empty() ? "" : ", ") + interface.name;
    }
    return names;
}

std::vector<HeardDevice> sorted_devices(const Hearing& hearing,
                                        const std::vector<LocalInterface>& interfaces) {
    // Each interface's place among the names, found once: a long list compares no strings.
    std::vector<std::size_t> order(interfaces.size());
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        order[i] = static_cast<std::size_t>(std::count_if(
            interfaces.begin(), interfaces.end(),
            [&interfaces, i](const LocalInterface& other) { return other.name < interfaces[i].name; }));
    }
    // A device of an interface not listened on has an empty name: first, as before.
    const auto rank = [&order](const HeardDevice& device) {
        return device.interface < order.size() ? order[device.interface] + 1 : 0;
    };
    std::vector<HeardDevice> devices = hearing.devices;
    std::stable_sort(devices.begin(), devices.end(), [&](const HeardDevice& a, const HeardDevice& b) {
        if (rank(a) != rank(b)) {
            return rank(a) < rank(b);
        }
        return ipv4_value(a.address) < ipv4_value(b.address);
    });
    return devices;
}

}  // namespace devip::ctl
