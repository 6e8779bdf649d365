#include "ctl/serve/serve.hpp"

#include <ostream>
#include <thread>

#include "ctl/commands/actions.hpp"
#include "ctl/core/stop.hpp"
#include "ctl/serve/serve_http.hpp"
#include "platform/platform.hpp"

namespace devip::ctl {

int run_serve(const ServeRequest& request, std::ostream& out, std::ostream& err) {
    std::vector<LocalInterface> interfaces;
    const int found = choose_interfaces(request.interfaces, interfaces, err);
    if (found != EXIT_OK) {
        return found;
    }
    std::string error;
    WebService service;
    service.settings.port = request.port;
    service.settings.token = make_token();
    service.settings.change = run_change;
    ChangeRequest& defaults = service.settings.change_defaults;
    defaults.interfaces = request.interfaces;
    defaults.window_ms = request.window_ms;
    defaults.verify_ms = request.verify_ms;
    defaults.log_path = request.log_path;
    if (start_web_service(service, error) != 0) {
        message(err, error);
        return EXIT_ENVIRONMENT;
    }
    std::thread listener([&service, &interfaces] { run_listener(service, interfaces); });

    const std::string url =
        "http://127.0.0.1:" + std::to_string(service.port) + "/?token=" + service.settings.token;
    out << url << std::endl;
    message(err, "serving the page on 127.0.0.1 only; open the address above. Ctrl-C ends it");
    if (request.open && platform::open_in_browser(url, error) != 0) {
        message(err, "--open: " + error + "; open the address by hand");
    }
    while (!stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop_web_service(service);
    listener.join();
    message(err, "stopped serving");
    return EXIT_OK;
}

}  // namespace devip::ctl
