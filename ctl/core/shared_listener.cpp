#include "ctl/core/shared_listener.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "ctl/core/board.hpp"
#include "ctl/core/capture.hpp"

namespace devip::ctl {

namespace {

using Udp = asio::ip::udp;

// An interface's address and system index: two addresses of one link are two sockets, as in a window's
// listening.
using PortEarKey = std::pair<std::string, unsigned>;

// One interface's socket, the datagram it is receiving, and how many users listen through it.
struct PortEar {
    explicit PortEar(asio::io_context& io) : socket(io), buffer(LISTEN_BUFFER_SIZE) {}
    Udp::socket socket;
    std::vector<std::uint8_t> buffer;
    Udp::endpoint sender;
    Udp::endpoint local;  // the interface's address and the port, as a capture shows it
    std::size_t users = 0;
    bool deaf = false;  // its socket failed: the next user that needs it opens it again
};

// One user's listening: its interfaces, and the hearing it merges each datagram into before its board takes
// it.
struct PortUser {
    LiveListener* listener = nullptr;
    std::vector<PortEarKey> keys;  // one per interface of the user, in its order
    Hearing hearing;
    SteadyTime start = std::chrono::steady_clock::now();
    std::uint32_t swept_ms = 0;
    std::uint64_t dropped_told = 0;  // the hearing's drops already told to the board
};

}  // namespace

struct SharedListener {
    explicit SharedListener(std::uint16_t port_) : port(port_) {}

    const std::uint16_t port;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;

    // Touched on the listener's thread only.
    std::map<PortEarKey, std::shared_ptr<PortEar>> ears;
    std::vector<std::unique_ptr<PortUser>> users;

    std::mutex counts_lock;
    SharedListenerCounts counts;

    // The last user has closed every socket by now: the loop runs out.
    ~SharedListener() {
        work.reset();
        if (thread.joinable()) {
            thread.join();
        }
    }
};

namespace {

std::mutex registry_lock;
std::map<std::uint16_t, std::weak_ptr<SharedListener>> registry;

std::shared_ptr<SharedListener> acquire_shared_listener(std::uint16_t port) {
    const std::lock_guard<std::mutex> guard(registry_lock);
    auto& slot = registry[port];
    if (auto shared = slot.lock()) {
        return shared;
    }
    auto shared = std::make_shared<SharedListener>(port);
    shared->work.emplace(shared->io.get_executor());
    SharedListener* raw = shared.get();
    shared->thread = std::thread([raw] {
        for (;;) {
            try {
                raw->io.run();
                return;
            } catch (const std::exception&) {
                // A handler's failure ends only that handler; the listener runs on.
            }
        }
    });
    slot = shared;
    return shared;
}

void recount_ears(SharedListener& shared) {
    const std::lock_guard<std::mutex> guard(shared.counts_lock);
    shared.counts.users = shared.users.size();
    shared.counts.sockets = shared.ears.size();
}

// The user's board takes the devices its latest valid datagram named.
void take_for_user(PortUser& user) {
    std::vector<HeardDevice> latest;
    for (const std::uint64_t uid : user.hearing.latest) {
        if (const HeardDevice* device = find_device(user.hearing, uid)) {
            latest.push_back(*device);
        }
    }
    board_take(user.listener->board, latest, user.hearing.tallies, user.hearing.dropped - user.dropped_told);
    user.dropped_told = user.hearing.dropped;
}

void hand_out_datagram(SharedListener& shared, const PortEarKey& key, const PortEar& ear,
                       const std::error_code& error, std::size_t bytes) {
    {
        const std::lock_guard<std::mutex> guard(shared.counts_lock);
        ++shared.counts.datagrams;
    }
    if (!error) {
        if (Capture* capture = process_capture()) {
            capture_datagram(*capture, {ear.sender, ear.local, ear.buffer.data(), bytes,
                                        std::chrono::system_clock::now()});
        }
    }
    const auto& from = ear.sender.address();
    const Ipv4Bytes source = from.is_v4() ? from.to_v4().to_bytes() : Ipv4Bytes{};
    for (const auto& user : shared.users) {
        for (std::size_t i = 0; i < user->keys.size(); ++i) {
            if (user->keys[i] != key) {
                continue;
            }
            if (error) {
                ++user->hearing.tallies[i].invalid;  // longer than any announcement
                continue;
            }
            const auto now_ms =
                static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - user->start)
                                               .count());
            sweep_silent(user->hearing, user->listener->forget_ms, user->swept_ms, now_ms);
            if (merge_datagram(user->hearing, i, ear.buffer.data(), bytes, now_ms, source)) {
                take_for_user(*user);
            }
        }
    }
}

void receive_on_ear(SharedListener& shared, const PortEarKey& key, const std::shared_ptr<PortEar>& ear) {
    ear->socket.async_receive_from(
        asio::buffer(ear->buffer), ear->sender,
        [&shared, key, ear](const std::error_code& error, std::size_t bytes) {
            if (error == asio::error::operation_aborted || !ear->socket.is_open()) {
                return;
            }
            if (error && error != asio::error::message_size) {
                ear->deaf = true;  // this socket is done; the others listen on
                return;
            }
            hand_out_datagram(shared, key, *ear, error, bytes);
            receive_on_ear(shared, key, ear);
        });
}

// Lets go of one use of each of `keys`' sockets, closing those left unused.
void release_ears(SharedListener& shared, const std::vector<PortEarKey>& keys) {
    for (const auto& key : keys) {
        const auto found = shared.ears.find(key);
        if (found == shared.ears.end() || --found->second->users != 0) {
            continue;
        }
        std::error_code ignored;
        found->second->socket.close(ignored);
        shared.ears.erase(found);
    }
}

// On the listener's thread: the user's sockets found or opened. Empty, or why not.
std::string join_user(SharedListener& shared, LiveListener& listener,
                      const std::vector<LocalInterface>& interfaces, const std::vector<unsigned>& indices) {
    auto user = std::make_unique<PortUser>();
    user->listener = &listener;
    user->hearing.tallies.resize(interfaces.size());
    user->hearing.max_devices = listener.max_devices;
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        const PortEarKey key{interfaces[i].address, indices[i]};
        std::shared_ptr<PortEar>& ear = shared.ears[key];
        if (!ear || ear->deaf) {
            auto fresh = std::make_shared<PortEar>(shared.io);
            std::string error;
            if (open_listening_socket(fresh->socket, interfaces[i], indices[i], shared.port, error)) {
                if (!ear) {
                    shared.ears.erase(key);
                }
                release_ears(shared, user->keys);
                recount_ears(shared);
                return error;
            }
            fresh->local = Udp::endpoint(asio::ip::make_address_v4(interfaces[i].address), shared.port);
            if (ear) {
                std::error_code ignored;
                ear->socket.close(ignored);
                fresh->users = ear->users;
            }
            ear = fresh;
            receive_on_ear(shared, key, fresh);
        }
        ++ear->users;
        user->keys.push_back(key);
    }
    shared.users.push_back(std::move(user));
    recount_ears(shared);
    return {};
}

// On the listener's thread: the user gone, its board ended with its last tallies.
void leave_user(SharedListener& shared, LiveListener& listener) {
    const auto found = std::find_if(shared.users.begin(), shared.users.end(),
                                    [&listener](const auto& user) { return user->listener == &listener; });
    if (found == shared.users.end()) {
        return;
    }
    release_ears(shared, (*found)->keys);
    {
        const std::lock_guard<std::mutex> guard(listener.board.lock);
        listener.board.ended = true;
        listener.board.hearing.tallies = (*found)->hearing.tallies;
    }
    listener.board.heard.notify_all();
    shared.users.erase(found);
    recount_ears(shared);
}

// Runs `step` on the listener's thread and waits for it; a step that throws is said as `failed`.
std::string on_listener_thread(SharedListener& shared, const std::function<std::string()>& step) {
    std::promise<std::string> done;
    asio::post(shared.io, [&done, &step] {
        try {
            done.set_value(step());
        } catch (const std::exception& failure) {
            done.set_value(std::string("listening failed: ") + failure.what());
        }
    });
    return done.get_future().get();
}

}  // namespace

int start_live_listener(LiveListener& listener, const std::vector<LocalInterface>& interfaces,
                        std::string& error) {
    listener.board.hearing.max_devices = listener.max_devices;
    listener.board.forget_ms = listener.forget_ms;
    const std::vector<unsigned> indices = listening_indices(interfaces);
    auto shared = acquire_shared_listener(listener.port);
    const std::string failure =
        on_listener_thread(*shared, [&] { return join_user(*shared, listener, interfaces, indices); });
    if (!failure.empty()) {
        error = failure;
        const std::lock_guard<std::mutex> guard(listener.board.lock);
        listener.board.ended = true;
        return 1;
    }
    listener.shared = std::move(shared);
    return 0;
}

void stop_live_listener(LiveListener& listener) {
    if (!listener.shared) {
        return;
    }
    on_listener_thread(*listener.shared, [&] {
        leave_user(*listener.shared, listener);
        return std::string();
    });
    listener.shared.reset();
}

LiveListener::~LiveListener() { stop_live_listener(*this); }

SharedListenerCounts shared_listener_counts(std::uint16_t port) {
    std::shared_ptr<SharedListener> shared;
    {
        const std::lock_guard<std::mutex> guard(registry_lock);
        const auto found = registry.find(port);
        if (found != registry.end()) {
            shared = found->second.lock();
        }
    }
    if (!shared) {
        return {};
    }
    const std::lock_guard<std::mutex> guard(shared->counts_lock);
    return shared->counts;
}

}  // namespace devip::ctl
