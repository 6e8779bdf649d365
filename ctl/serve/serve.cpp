#include "ctl/serve/serve.hpp"

#include <mutex>
#include <ostream>
#include <thread>

#include "ctl/core/board.hpp"
#include "ctl/core/change_run.hpp"
#include "ctl/core/engine.hpp"
#include "ctl/core/log_hooks.hpp"
#include "ctl/core/order_log.hpp"
#include "ctl/core/scan.hpp"
#include "ctl/core/stop.hpp"
#include "ctl/serve/serve_http.hpp"
#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

// The page's table from the process's board: every device heard, in listing order.
std::vector<ListedDevice> board_devices(DeviceBoard& board, const std::vector<LocalInterface>& interfaces) {
    std::vector<ListedDevice> listed;
    const auto host = host_addresses();
    const std::lock_guard<std::mutex> guard(board.lock);
    const AddressIndex addresses = index_addresses(board.hearing.devices);
    for (const auto& heard : sorted_devices(board.hearing, interfaces)) {
        ListedDevice device;
        device.uid = heard.uid;
        device.address = heard.address;
        device.mask = heard.mask;
        device.interface = interface_name(heard, interfaces);
        device.conflicts = device_conflicts(heard, addresses, host);
        device.last_heard = board_heard_at(board, heard);
        device.period_ms = board_period_ms(board, heard.uid);
        listed.push_back(device);
    }
    return listed;
}

}  // namespace

int run_serve(const ServeRequest& request, std::ostream& out, std::ostream& err) {
    std::string token = make_token();
    if (std::string refused;
        !request.token_file.empty() && token_from_file(request.token_file, token, refused) != 0) {
        message(err, refused);
        return EXIT_ENVIRONMENT;
    }
    std::vector<LocalInterface> interfaces;
    if (const int found = choose_interfaces(request.interfaces, interfaces, err); found != EXIT_OK) {
        return found;
    }
    OrderLog log;
    std::string error;
    if (!request.log_path.empty() && open_order_log(log, request.log_path, error) != 0) {
        return fail(err, {error + "; nothing served", EXIT_ENVIRONMENT});
    }
    LiveListener listener;
    listener.max_devices = request.max_devices;
    listener.forget_ms = request.forget_ms;
    if (start_listening(listener, interfaces, err, "; nothing served") != EXIT_OK) {
        close_order_log(log);
        return EXIT_ENVIRONMENT;
    }
    std::mutex err_lock;  // changes run on their own threads
    const std::string names = interface_names(interfaces);
    const Exchanger exchange = core_exchanger(interfaces, diagnostic_to(err));

    WebService service;
    service.settings.port = request.port;
    service.settings.token = token;
    ChangeRequest& defaults = service.settings.change_defaults;
    defaults.interfaces = request.interfaces;
    defaults.window_ms = request.window_ms;
    defaults.verify_ms = request.verify_ms;
    service.settings.devices = [&](std::string& listening) {
        listening = "listening on " + names;
        return board_devices(listener.board, interfaces);
    };
    service.settings.dropped = [&listener] {
        const std::lock_guard<std::mutex> guard(listener.board.lock);
        return listener.board.hearing.dropped;
    };
    service.settings.forgotten = [&listener] {
        const std::lock_guard<std::mutex> guard(listener.board.lock);
        return listener.board.forgotten;
    };
    service.settings.forget_ms = request.forget_ms;
    // Each order logged ahead; a log that fails is said to the page and on standard error.
    const auto logged = [&](const Say& say) {
        return order_log_hooks(log, [&err_lock, &err, say](const std::string& failure) {
            say(failure);
            const std::lock_guard<std::mutex> guard(err_lock);
            message(err, failure);
        });
    };
    service.settings.prepare = [&](const ChangeRequest& change, ChangeOutcome& outcome, const Say& say) {
        return prepare_change(change, interfaces, listener.board, outcome, say);
    };
    service.settings.exchange = exchange;
    service.settings.board = &listener.board;
    service.settings.hooks = logged;
    // A plan from the page is compared as apply compares it, then runs as one batch.
    service.settings.hearing = [&listener] {
        const std::lock_guard<std::mutex> guard(listener.board.lock);
        return listener.board.hearing;
    };
    service.settings.interfaces = interfaces;
    service.settings.own_addresses = host_addresses;
    service.settings.running_changed = [](std::size_t running) { set_in_flight(static_cast<int>(running)); };
    if (Problem unbound; start_web_service(service, unbound) != 0) {
        fail(err, unbound);
        stop_live_listener(listener);
        close_order_log(log);
        return EXIT_ENVIRONMENT;
    }

    const std::string url =
        "http://127.0.0.1:" + std::to_string(service.port) + "/?token=" + service.settings.token;
    out << url << std::endl;
    message(err, "serving the page on 127.0.0.1 only; open the address above. Ctrl-C ends it");
    // The browser reads the page whenever it gets to it: the page stays while the token is good.
    platform::BrowserPage page;
    if (request.open && platform::open_in_browser(url, page, error) != 0) {
        message(err, "--open: " + error + "; open the address by hand");
    }
    while (!stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    platform::remove_browser_page(page);
    stop_web_service(service);
    stop_live_listener(listener);
    close_order_log(log);
    message(err, "stopped serving");
    return EXIT_OK;
}

}  // namespace devip::ctl
