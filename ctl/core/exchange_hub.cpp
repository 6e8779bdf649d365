#include "ctl/core/exchange_hub.hpp"

#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/byte_order.hpp"
#include "exchange/frame.hpp"
#include "exchange/machine.hpp"
#include "exchange/own_copies.hpp"
#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

using Udp = asio::ip::udp;

// Far beyond any frame of the protocol; a longer datagram is judged cut, as a receive buffer cuts it.
constexpr std::size_t DATAGRAM_BUFFER = 2048;

// Every exchange of the process reads from one socket per interface: room
// for a whole fleet's burst of replies (the system may give less).
constexpr int RECEIVE_BUFFER_BYTES = 1 << 20;

// Consecutive receive errors after which a socket is given up (and opened
// again by the next exchange that needs it), rather than spun on.
constexpr int RECEIVE_ERRORS_TOLERATED = 64;

struct Link {
    explicit Link(asio::io_context& io) : socket(io) {}
    std::string address;
    unsigned index = 0;
    asio::ip::address_v4 local;
    Udp::socket socket;
    std::array<std::uint8_t, DATAGRAM_BUFFER> buffer{};
    Udp::endpoint sender;
    int errors_in_a_row = 0;
    bool closed = false;
    OwnCopies own_copies;  // of the frames sent on this socket, still to come back
};

struct Carry {
    explicit Carry(asio::io_context& io) : timer(io) {}
    std::uint64_t uid = 0;
    std::vector<std::uint8_t> message;
    std::vector<LocalAddress> from;
    std::size_t next = 0;  // the next address to try
    CommandSettings settings;
    CommandDiagnostic diagnostic;
    CarryDone done;
    // The address being tried. Shared: a link given up is replaced in the hub
    // while a carry on it may still be resending there.
    std::shared_ptr<Link> link;
    bool receiving = false;
    ExchangeMachine machine;
    asio::steady_timer timer;
    CommandReport report;
    int outcome = OUTCOME_START;
    bool reached_wire = false;
};

}  // namespace

struct ExchangeHub {
    ExchangeHub(std::uint16_t port_, Udp::endpoint peer_) : port(port_), peer(std::move(peer_)) {}

    const std::uint16_t port;
    const Udp::endpoint peer;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;

    // Touched on the hub's thread only.
    std::map<std::pair<std::string, unsigned>, std::shared_ptr<Link>> links;
    std::unordered_map<std::uint64_t, std::deque<std::shared_ptr<Carry>>> by_uid;  // front: in flight

    std::mutex counts_lock;
    HubCounts counts;
    std::atomic<int> receives_to_fail{0};

    ~ExchangeHub() {
        asio::post(io, [this] {
            for (auto& [key, link] : links) {
                std::error_code ignored;
                link->closed = true;
                link->socket.close(ignored);
            }
        });
        work.reset();
        if (thread.joinable()) {
            thread.join();
        }
    }
};

namespace {

void count(ExchangeHub& hub, std::uint64_t HubCounts::*field) {
    const std::lock_guard<std::mutex> guard(hub.counts_lock);
    ++(hub.counts.*field);
}

void tell(const Carry& carry, const std::string& what, const std::string& reason) {
    if (carry.diagnostic) {
        carry.diagnostic(what, reason);
    }
}

Udp::endpoint local_end(const ExchangeHub& hub, const Link& link) { return {link.local, hub.port}; }

void start_receive(ExchangeHub& hub, Link& link);
void try_next_address(ExchangeHub& hub, const std::shared_ptr<Carry>& carry);
void begin(ExchangeHub& hub, const std::shared_ptr<Carry>& carry);

// Sends what the machine put out. False when the socket refused a frame.
bool flush(ExchangeHub& hub, Carry& carry, Outbox& out) {
    const FrameTap* tap = carry.settings.tap;
    for (const auto& frame : out) {
        std::error_code ec;
        carry.link->socket.send_to(asio::buffer(frame), hub.peer, 0, ec);
        if (ec) {
            out.clear();
            tell(carry, (carry.receiving ? "reply on " : "cannot send from ") + carry.link->address,
                 ec.message());
            return false;
        }
        expect_own_copy(carry.link->own_copies, frame.data(), frame.size());
        if (tap != nullptr && tap->seen) {
            tap->seen(local_end(hub, *carry.link), hub.peer, frame.data(), frame.size());
        }
    }
    out.clear();
    return true;
}

// Ends the carry: the next order for its device may start.
void finish(ExchangeHub& hub, const std::shared_ptr<Carry>& carry) {
    carry->timer.cancel();
    carry->link = nullptr;
    auto& queue = hub.by_uid[carry->uid];
    if (!queue.empty() && queue.front() == carry) {
        queue.pop_front();
    }
    const CarryDone done = std::move(carry->done);
    const CommandReport report = carry->report;
    if (queue.empty()) {
        hub.by_uid.erase(carry->uid);
    } else {
        begin(hub, queue.front());
    }
    if (done) {
        done(report);
    }
}

void fail_locally(CommandReport& report, LocalFailure failure) {
    report.local_failure = failure;
    report.result = outcome_to_result(OUTCOME_UNDELIVERED);
}

void arm_timer(ExchangeHub& hub, const std::shared_ptr<Carry>& carry);

// The machine moved: send what it put out, and go on when its phase ended.
void advance(ExchangeHub& hub, const std::shared_ptr<Carry>& carry, Outbox& out) {
    Carry& c = *carry;
    if (!flush(hub, c, out)) {
        if (c.receiving) {
            c.report.result = outcome_to_result(c.outcome);  // delivered; the reply is lost
            finish(hub, carry);
        } else {
            try_next_address(hub, carry);
        }
        return;
    }
    if (!c.machine.finished) {
        arm_timer(hub, carry);
        return;
    }
    if (!c.receiving) {
        if (c.machine.result != EXCHANGE_OK) {
            try_next_address(hub, carry);
            return;
        }
        c.report.delivered = true;
        c.report.local_address = c.link->address;
        c.report.interface_index = c.link->index;
        c.outcome = OUTCOME_NO_REPLY;
        c.receiving = true;
        ExchangeTiming timing{c.settings.data_retries, c.settings.reply_timeout_ms, c.settings.close_retries,
                              c.settings.retry_timeout_ms};
        start_receiving(c.machine, c.uid, timing, c.message.size(), ExchangeClock::now(), out);
        advance(hub, carry, out);
        return;
    }
    // A reply too short to hold a status counts as no reply.
    if (c.machine.result == EXCHANGE_OK && c.machine.payload.size() > COMMAND_STATUS_OFFSET) {
        c.report.replied = true;
        c.report.status = static_cast<std::int8_t>(c.machine.payload[COMMAND_STATUS_OFFSET]);
        c.outcome = c.report.status;
    }
    c.report.result = outcome_to_result(c.outcome);
    finish(hub, carry);
}

void arm_timer(ExchangeHub& hub, const std::shared_ptr<Carry>& carry) {
    carry->timer.expires_at(carry->machine.deadline);
    carry->timer.async_wait([&hub, carry](const std::error_code& error) {
        if (error == asio::error::operation_aborted || carry->link == nullptr || carry->machine.finished) {
            return;
        }
        Outbox out;
        // A failed wait ends the step as an expiry would: it must not stay open.
        const auto now = error ? carry->machine.deadline : ExchangeClock::now();
        exchange_tick(carry->machine, now, out);
        advance(hub, carry, out);
    });
}

// The link for `from`, opened on first use; nullptr when it cannot be.
std::shared_ptr<Link> link_for(ExchangeHub& hub, Carry& carry, const LocalAddress& from) {
    const auto key = std::make_pair(from.address, from.interface_index);
    if (const auto found = hub.links.find(key); found != hub.links.end() && !found->second->closed) {
        return found->second;
    }
    std::error_code ec;
    const auto local = asio::ip::make_address_v4(from.address, ec);
    auto link = std::make_shared<Link>(hub.io);
    if (!ec) {
        ec = platform::open_shared_broadcast_socket(link->socket, local, hub.port, from.interface_index);
    }
    if (ec) {
        carry.report.os_error = ec;
        tell(carry, "cannot use " + from.address + " port " + std::to_string(hub.port), ec.message());
        return nullptr;
    }
    std::error_code ignored;
    link->socket.set_option(asio::socket_base::receive_buffer_size(RECEIVE_BUFFER_BYTES), ignored);
    link->address = from.address;
    link->index = from.interface_index;
    link->local = local;
    hub.links[key] = link;
    start_receive(hub, *link);
    return link;
}

// A wildcard bind with address reuse fails where another program holds the
// port alone (devip does): then no order goes out.
std::error_code probe_port(ExchangeHub& hub) {
    Udp::socket probe(hub.io);
    std::error_code ec;
    probe.open(Udp::v4(), ec);
    if (!ec) {
        probe.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        probe.bind(Udp::endpoint(asio::ip::address_v4::any(), hub.port), ec);
    }
    std::error_code ignored;
    probe.close(ignored);
    return ec;
}

void try_next_address(ExchangeHub& hub, const std::shared_ptr<Carry>& carry) {
    Carry& c = *carry;
    c.timer.cancel();
    c.link = nullptr;
    while (c.next < c.from.size()) {
        std::shared_ptr<Link> link = link_for(hub, c, c.from[c.next++]);
        if (link == nullptr) {
            continue;
        }
        c.reached_wire = true;
        c.link = std::move(link);
        c.receiving = false;
        Outbox out;
        ExchangeTiming timing{c.settings.data_retries, c.settings.data_timeout_ms, c.settings.close_retries,
                              c.settings.retry_timeout_ms};
        start_sending(c.machine, c.uid, timing, c.message, ExchangeClock::now(), out);
        advance(hub, carry, out);
        return;
    }
    if (!c.reached_wire) {
        fail_locally(c.report, LocalFailure::socket);
    } else {
        // Nothing delivered, or a device status of 1, both end as undelivered.
        c.report.result = outcome_to_result(c.outcome == OUTCOME_START ? OUTCOME_UNDELIVERED : c.outcome);
    }
    finish(hub, carry);
}

// Starts a carry whose turn has come.
void begin(ExchangeHub& hub, const std::shared_ptr<Carry>& carry) {
    if (carry->from.empty()) {
        fail_locally(carry->report, LocalFailure::no_interface);
        finish(hub, carry);
        return;
    }
    const bool all_open =
        std::all_of(carry->from.begin(), carry->from.end(), [&hub](const LocalAddress& from) {
            const auto found = hub.links.find({from.address, from.interface_index});
            return found != hub.links.end() && !found->second->closed;
        });
    if (!all_open) {
        if (const std::error_code ec = probe_port(hub)) {
            tell(*carry, "cannot open port " + std::to_string(hub.port), ec.message());
            carry->report.os_error = ec;
            fail_locally(carry->report,
                         ec == asio::error::address_in_use ? LocalFailure::port_held : LocalFailure::socket);
            finish(hub, carry);
            return;
        }
    }
    try_next_address(hub, carry);
}

// Shows the carry's tap a datagram heard for it.
void show(const ExchangeHub& hub, const Carry& carry, const Link& link, std::size_t size) {
    const FrameTap* tap = carry.settings.tap;
    if (tap != nullptr && tap->seen) {
        tap->seen(link.sender, local_end(hub, link), link.buffer.data(), size);
    }
}

void heard(ExchangeHub& hub, Link& link, std::size_t size) {
    count(hub, &HubCounts::heard);
    // A broadcast comes back to the socket that sent it; a copy of this side's
    // own DATA would otherwise pass as the device's reply. A device on this
    // PC's own address sends from there too: only the copies expected are ours.
    if (link.sender.port() == hub.port && link.sender.address().is_v4() &&
        link.sender.address().to_v4() == link.local &&
        take_own_copy(link.own_copies, link.buffer.data(), std::min(size, link.buffer.size()))) {
        count(hub, &HubCounts::own);
        return;
    }
    std::uint64_t uid = 0;
    const bool names_device = read_u64_le(link.buffer.data(), size, FRAME_UID_OFFSET, uid);
    const auto queue = names_device ? hub.by_uid.find(uid) : hub.by_uid.end();
    if (queue == hub.by_uid.end() || queue->second.empty() || queue->second.front()->link.get() != &link) {
        count(hub, &HubCounts::dropped);
        if (!names_device) {
            // Too short to name a device: shown once, to an exchange on this socket.
            for (const auto& [key, carries] : hub.by_uid) {
                if (!carries.empty() && carries.front()->link.get() == &link) {
                    show(hub, *carries.front(), link, size);
                    break;
                }
            }
        }
        return;
    }
    const std::shared_ptr<Carry> carry = queue->second.front();
    show(hub, *carry, link, size);
    Outbox out;
    if (exchange_heard(carry->machine, link.buffer.data(), size, ExchangeClock::now(), out)) {
        advance(hub, carry, out);
    }
}

void start_receive(ExchangeHub& hub, Link& link) {
    link.socket.async_receive_from(asio::buffer(link.buffer), link.sender,
                                   [&hub, &link](std::error_code error, std::size_t size) {
                                       if (link.closed || error == asio::error::operation_aborted) {
                                           return;
                                       }
                                       if (!error && hub.receives_to_fail > 0) {
                                           --hub.receives_to_fail;
                                           error = asio::error::connection_refused;
                                       }
                                       if (error) {
                                           count(hub, &HubCounts::receive_errors);
                                           if (++link.errors_in_a_row >= RECEIVE_ERRORS_TOLERATED) {
                                               std::error_code ignored;
                                               link.closed = true;
                                               link.socket.close(ignored);
                                               return;
                                           }
                                       } else {
                                           link.errors_in_a_row = 0;
                                           heard(hub, link, size);
                                       }
                                       if (!link.closed) {
                                           start_receive(hub, link);
                                       }
                                   });
}

}  // namespace

std::shared_ptr<ExchangeHub> acquire_exchange_hub(std::uint16_t local_port, const Udp::endpoint& peer) {
    static std::mutex registry_lock;
    static std::map<std::pair<std::uint16_t, Udp::endpoint>, std::weak_ptr<ExchangeHub>> registry;
    const std::lock_guard<std::mutex> guard(registry_lock);
    auto& slot = registry[{local_port, peer}];
    if (auto hub = slot.lock()) {
        return hub;
    }
    auto hub = std::make_shared<ExchangeHub>(local_port, peer);
    hub->work.emplace(hub->io.get_executor());
    ExchangeHub* raw = hub.get();
    hub->thread = std::thread([raw] {
        // The exchange's short waits are meant as written.
        platform::tighten_timer_slack();
        for (;;) {
            try {
                raw->io.run();
                return;
            } catch (const std::exception&) {
                // A handler's failure ends only that handler; the hub runs on.
            }
        }
    });
    slot = hub;
    return hub;
}

HubCounts hub_counts(ExchangeHub& hub) {
    const std::lock_guard<std::mutex> guard(hub.counts_lock);
    return hub.counts;
}

void hub_fail_receives(ExchangeHub& hub, int count) { hub.receives_to_fail += count; }

void hub_carry(ExchangeHub& hub, const ConfigCommand& command, const std::vector<LocalAddress>& from,
               const CommandSettings& settings, const CommandDiagnostic& diagnostic, CarryDone done) {
    auto carry = std::make_shared<Carry>(hub.io);
    read_u64_le(command.bytes.data(), command.bytes.size(), COMMAND_UID_OFFSET, carry->uid);
    carry->message.assign(command.bytes.begin(), command.bytes.end());
    carry->from = from;
    carry->settings = settings;
    carry->diagnostic = diagnostic;
    carry->done = std::move(done);
    asio::post(hub.io, [&hub, carry] {
        auto& queue = hub.by_uid[carry->uid];
        queue.push_back(carry);
        if (queue.size() == 1) {
            begin(hub, carry);
        }
    });
}

CommandReport hub_carry_and_wait(ExchangeHub& hub, const ConfigCommand& command,
                                 const std::vector<LocalAddress>& from, const CommandSettings& settings,
                                 const CommandDiagnostic& diagnostic) {
    std::promise<CommandReport> promise;
    auto report = promise.get_future();
    hub_carry(hub, command, from, settings, diagnostic,
              [&promise](const CommandReport& done) { promise.set_value(done); });
    return report.get();
}

}  // namespace devip::ctl
