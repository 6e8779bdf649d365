// What one exchange costs devipctl's side alone and among many in flight:
// the process's hub of the command port against devices played by the
// same state machine on one loopback socket, in this process but on a
// thread of their own, whose CPU time is counted apart so that the figures
// are the hub's. Loopback only: nothing is broadcast.
//
//   devip-bench-hub [--alone N] [--at-once K] [--rounds R]
//
// Prints one JSON object: each exchange's own time (from its order handed to
// the hub to its report) alone and with K in flight, their medians and 95th
// percentiles, the rounds' wall time per exchange, and the CPU time per
// exchange of the hub's side and of the devices' side; then the same K at
// once as one batch of changes through the process's engine.

#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/byte_order.hpp"
#include "ctl/core/engine.hpp"
#include "ctl/core/exchange_hub.hpp"
#include "exchange/frame.hpp"
#include "exchange/machine.hpp"

namespace {

using namespace devip;
using namespace devip::ctl;
using Udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// The devices answer at once: their waits only matter when a frame is lost.
const ExchangeTiming DEVICE_TIMING{3, 1000, 3, 1000};

double cpu_ms(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double process_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Devices behind one loopback socket, read blocking (a short time-out lets
// the machines' timers run): each UID takes an order and answers status 0.
class Fleet {
public:
    explicit Fleet(std::uint16_t hub_port)
        : socket_(io_, Udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
          hub_(asio::ip::make_address_v4("127.0.0.1"), hub_port) {
        socket_.set_option(asio::socket_base::receive_buffer_size(1 << 20));
        socket_.non_blocking(true);
        thread_ = std::thread([this] { run(); });
        pthread_getcpuclockid(thread_.native_handle(), &clock_);
    }
    ~Fleet() {
        stop_ = true;
        thread_.join();
    }
    Udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    double cpu_ms_so_far() const { return cpu_ms(clock_); }

private:
    enum class State { idle, taking, replying };
    struct Device {
        ExchangeMachine machine;
        State state = State::idle;
    };

    void step(std::uint64_t uid, Device& device, Outbox& out) {
        if (device.state == State::idle || !device.machine.finished) {
            return;
        }
        if (device.state == State::taking && device.machine.result == EXCHANGE_OK) {
            auto reply = device.machine.payload;
            reply[COMMAND_STATUS_OFFSET] = 0;
            device.state = State::replying;
            start_sending(device.machine, uid, DEVICE_TIMING, reply, ExchangeClock::now(), out);
            return;
        }
        device.state = State::idle;
    }

    void run() {
        std::map<std::uint64_t, Device> devices;
        std::array<std::uint8_t, 2048> buffer{};
        const auto give_up = Clock::now() + std::chrono::minutes(5);
        auto next_tick = Clock::now();
        while (!stop_ && Clock::now() < give_up) {
            Outbox out;
            Udp::endpoint from;
            std::error_code ec;
            std::size_t size = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
            if (ec == asio::error::would_block) {
                pollfd ready{socket_.native_handle(), POLLIN, 0};
                poll(&ready, 1, 2);  // the machines' timers are looked at at least this often
                size = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
            }
            std::uint64_t uid = 0;
            if (!ec && read_u64_le(buffer.data(), size, FRAME_UID_OFFSET, uid)) {
                Device& device = devices[uid];
                const auto now = ExchangeClock::now();
                if (buffer[0] == FRAME_DATA && device.state == State::idle) {
                    device.state = State::taking;
                    start_receiving(device.machine, uid, DEVICE_TIMING, CONFIG_COMMAND_SIZE, now, out);
                }
                exchange_heard(device.machine, buffer.data(), size, now, out);
                step(uid, device, out);
            }
            if (ec || Clock::now() >= next_tick) {
                for (auto& [id, device] : devices) {
                    exchange_tick(device.machine, ExchangeClock::now(), out);
                    step(id, device, out);
                }
                next_tick = Clock::now() + std::chrono::milliseconds(5);
            }
            for (const auto& frame : out) {
                std::error_code ignored;
                socket_.send_to(asio::buffer(frame), hub_, 0, ignored);
            }
        }
    }

    asio::io_context io_;
    Udp::socket socket_;
    Udp::endpoint hub_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    clockid_t clock_{};
};

std::uint16_t free_port() {
    asio::io_context io;
    Udp::socket socket(io, Udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return socket.local_endpoint().port();
}

struct Figures {
    std::vector<double> each_us;  // every exchange's own time
    double wall_ms = 0;
    double hub_cpu_ms = 0;
    double fleet_cpu_ms = 0;
    std::size_t exchanges = 0;
    std::size_t failed = 0;
};

double percentile(std::vector<double> values, double at) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(at * static_cast<double>(values.size())))];
}

// `rounds` rounds of `at_once` exchanges handed to the hub together, each
// round after the last has ended. UIDs differ within a round.
Figures measure(ExchangeHub& hub, const Fleet& fleet, const CommandSettings& settings, std::size_t at_once,
                std::size_t rounds) {
    const std::vector<LocalAddress> from{{"127.0.0.1", 0}};
    Figures figures;
    const double cpu_start = process_cpu_ms();
    const double fleet_start = fleet.cpu_ms_so_far();
    const auto wall_start = Clock::now();
    for (std::size_t round = 0; round < rounds; ++round) {
        std::mutex lock;
        std::condition_variable ended;
        std::size_t left = at_once;
        for (std::size_t i = 0; i < at_once; ++i) {
            const std::uint64_t uid = 0xbe00000000000000ULL + i;
            const auto start = Clock::now();
            hub_carry(hub, ip_order(uid, {198, 18, 0, 9}, {255, 254, 0, 0}), from, settings, {},
                      [&, start](const CommandReport& report) {
                          const double us =
                              std::chrono::duration<double, std::micro>(Clock::now() - start).count();
                          const std::lock_guard<std::mutex> guard(lock);
                          figures.each_us.push_back(us);
                          figures.failed += report.replied && report.status == 0 ? 0 : 1;
                          if (--left == 0) {
                              ended.notify_all();
                          }
                      });
        }
        std::unique_lock<std::mutex> guard(lock);
        ended.wait_for(guard, std::chrono::seconds(30), [&left] { return left == 0; });
        figures.exchanges += at_once - left;
        if (left != 0) {
            break;  // lost: the figures say so in "failed" and "exchanges"
        }
    }
    figures.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - wall_start).count();
    figures.fleet_cpu_ms = fleet.cpu_ms_so_far() - fleet_start;
    figures.hub_cpu_ms = process_cpu_ms() - cpu_start - figures.fleet_cpu_ms;
    return figures;
}

// The same rounds as changes through the process's engine, one batch of
// `at_once` per round, each exchange waited for on its worker as the core's
// exchanger does.
Figures measure_engine(ExchangeHub& hub, const Fleet& fleet, const CommandSettings& settings,
                       std::size_t at_once, std::size_t rounds) {
    const std::vector<LocalAddress> from{{"127.0.0.1", 0}};
    Figures figures;
    std::mutex lock;
    const auto took = [&figures, &lock](Clock::time_point start, const CommandReport& report) {
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        const std::lock_guard<std::mutex> guard(lock);
        figures.each_us.push_back(us);
        figures.failed += report.replied && report.status == 0 ? 0 : 1;
    };
    const Exchanger exchange = [&](const ConfigCommand& order, const ChangeOutcome&) {
        const auto start = Clock::now();
        CommandReport report = hub_carry_and_wait(hub, order, from, settings, {});
        took(start, report);
        return report;
    };
    EngineSettings engine;
    engine.jobs = at_once;
    engine.verify = false;
    DeviceBoard board;
    const double cpu_start = process_cpu_ms();
    const double fleet_start = fleet.cpu_ms_so_far();
    const auto wall_start = Clock::now();
    for (std::size_t round = 0; round < rounds; ++round) {
        std::vector<ChangeOutcome> changes(at_once);
        for (std::size_t i = 0; i < at_once; ++i) {
            changes[i].change.uid = 0xbe00000000000000ULL + i;
            changes[i].change.has_address = true;
            changes[i].change.address = {198, 18, 0, 9};
            changes[i].change.mask = {255, 254, 0, 0};
        }
        run_changes(changes, exchange, board, engine, {});
        figures.exchanges += at_once;
    }
    figures.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - wall_start).count();
    figures.fleet_cpu_ms = fleet.cpu_ms_so_far() - fleet_start;
    figures.hub_cpu_ms = process_cpu_ms() - cpu_start - figures.fleet_cpu_ms;
    return figures;
}

nlohmann::ordered_json figures_json(const Figures& figures) {
    const double count = std::max<double>(1, static_cast<double>(figures.exchanges));
    return {{"exchanges", figures.exchanges},
            {"failed", figures.failed},
            {"each_median_us", percentile(figures.each_us, 0.5)},
            {"each_p95_us", percentile(figures.each_us, 0.95)},
            {"wall_per_exchange_us", figures.wall_ms * 1e3 / count},
            {"hub_cpu_per_exchange_us", figures.hub_cpu_ms * 1e3 / count},
            {"devices_cpu_per_exchange_us", figures.fleet_cpu_ms * 1e3 / count}};
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The exchange hub's cost per exchange, alone and among many in flight (loopback)"};
    std::size_t alone = 400;
    std::size_t at_once = 64;
    std::size_t rounds = 40;
    app.add_option("--alone", alone, "exchanges one at a time")->check(CLI::Range(1, 100000));
    app.add_option("--at-once", at_once, "exchanges in flight together")->check(CLI::Range(1, 1024));
    app.add_option("--rounds", rounds, "rounds of --at-once exchanges")->check(CLI::Range(1, 10000));
    CLI11_PARSE(app, argc, argv);

    const std::uint16_t port = free_port();
    Fleet fleet(port);
    CommandSettings settings;
    settings.local_port = port;
    settings.peer = fleet.endpoint();
    const auto hub = acquire_exchange_hub(port, settings.peer);
    measure(*hub, fleet, settings, 1, 20);  // warm-up: the hub's sockets, the devices' maps
    const Figures one = measure(*hub, fleet, settings, 1, alone);
    const Figures many = measure(*hub, fleet, settings, at_once, rounds);
    const Figures engine = measure_engine(*hub, fleet, settings, at_once, rounds);
    nlohmann::ordered_json out = {{"kind", "hub_exchange_cost"}, {"at_once", at_once}};
    out["alone"] = figures_json(one);
    out["in_flight"] = figures_json(many);
    out["engine"] = figures_json(engine);
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    out["ratio_each_median"] = ratio(percentile(many.each_us, 0.5), percentile(one.each_us, 0.5));
    out["ratio_engine_each_median"] = ratio(percentile(engine.each_us, 0.5), percentile(one.each_us, 0.5));
    out["ratio_wall_per_exchange"] =
        ratio(many.wall_ms / static_cast<double>(std::max<std::size_t>(1, many.exchanges)),
              one.wall_ms / static_cast<double>(std::max<std::size_t>(1, one.exchanges)));
    out["ratio_hub_cpu_per_exchange"] =
        ratio(many.hub_cpu_ms / static_cast<double>(std::max<std::size_t>(1, many.exchanges)),
              one.hub_cpu_ms / static_cast<double>(std::max<std::size_t>(1, one.exchanges)));
    std::cout << out.dump() << std::endl;
    const bool whole = many.exchanges == at_once * rounds && engine.each_us.size() == at_once * rounds;
    return one.failed == 0 && many.failed == 0 && engine.failed == 0 && whole ? 0 : 1;
}
