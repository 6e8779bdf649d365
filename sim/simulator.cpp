#include "sim/simulator.hpp"

#include <asio/signal_set.hpp>
#include <csignal>
#include <functional>

#include "platform/platform.hpp"
#include "sim/device.hpp"
#include "sim/network.hpp"

namespace devip::sim {

namespace {

Json device_list(DeviceBank& bank) {
    Json list = Json::array();
    for (const auto& device : bank.devices) {
        list.push_back({{"uid", uid_text(device.uid)},
                        {"address", address_text(device.address)},
                        {"mask", address_text(device.mask)}});
    }
    return list;
}

// Whether an interface that is up holds `address`: without one, the wire
// socket could not be tied to an interface. Returns 0, or 1 after saying so
// on `err` and in the log.
int require_local_address(const Ipv4Bytes& address, EventLog& log, std::ostream& err) {
    const std::string text = address_text(address);
    for (const auto& local : platform::local_ipv4_addresses()) {
        if (local == text) {
            return 0;
        }
    }
    const std::string message = "no interface that is up holds " + text + ": add it first (ip addr add " +
                                text + "/PREFIX dev INTERFACE, ip link set INTERFACE up)";
    emit_event(log, "error", {{"message", message}});
    err << "devip-sim: " << message << std::endl;
    return 1;
}

}  // namespace

int run_simulator(const SimOptions& options, std::ostream& out, std::ostream& err) {
    EventLog log;
    log.out = &out;
    asio::io_context io;
    // First, so that a signal from here on ends the run cleanly.
    asio::signal_set signals(io, SIGINT, SIGTERM);
#ifdef SIGUSR1
    asio::signal_set announce_signal(io, SIGUSR1);
#else
    asio::signal_set announce_signal(io);  // Windows has no such signal: never announces on request
#endif
    asio::steady_timer run_timer(io);

    DeviceBank bank;
    for (const auto& entry : options.devices) {
        DeviceState device;
        device.uid = entry.uid;
        device.address = entry.address;
        device.mask = entry.mask;
        bank.devices.push_back(device);
    }

    bool stopping = false;
    std::string reason;
    int status = 0;
    SimNetwork network{io, options, log, bank, {}};
    // Everything runs on this thread, so a stop ends every device's exchange at once.
    auto stop = [&](const std::string& why, int code) {
        if (stopping) {
            return;
        }
        stopping = true;
        reason = why;
        status = code;
        signals.cancel();
        announce_signal.cancel();
        run_timer.cancel();
        stop_network(network);
    };
    network.fail = [&](const std::string& message) {
        emit_event(log, "error", {{"message", message}});
        stop("error", 1);
    };

    if (require_local_address(options.address, log, err) != 0 || open_network(network) != 0) {
        return 1;
    }
    std::error_code ec;
    emit_event(log, "started",
               {{"address", address_text(options.address)},
                {"wire", network.wire.local_endpoint(ec).address().to_string() + ":" +
                             std::to_string(network.wire.local_endpoint(ec).port())},
                {"devices", device_list(bank)}});

    signals.async_wait([&](const std::error_code& error, int) {
        if (!error) {
            stop("signal", 0);
        }
    });
    std::function<void()> await_announce_signal = [&] {
        announce_signal.async_wait([&](const std::error_code& error, int) {
            if (!error) {
                announce_now(network);
                await_announce_signal();
            }
        });
    };
    await_announce_signal();
    if (options.run_ms != 0) {
        run_timer.expires_after(std::chrono::milliseconds(options.run_ms));
        run_timer.async_wait([&](const std::error_code& error) {
            if (!error) {
                stop("run-ms", 0);
            }
        });
    }

    start_network(network);
    io.run();
    emit_event(log, "stopped", {{"reason", reason}});
    return status;
}

}  // namespace devip::sim
