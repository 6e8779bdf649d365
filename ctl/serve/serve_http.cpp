#include "ctl/serve/serve_http.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>

#include "ctl/core/order_log.hpp"
#include "ctl/serve/serve_files.hpp"

namespace devip::ctl {

namespace {

constexpr std::uint32_t LISTENER_WINDOW_MS = 500;  // how long a change waits for the announcement port
constexpr auto PORT_HANDOVER = std::chrono::seconds(5);
constexpr std::size_t BODY_LIMIT = 4096;  // a change's JSON is a few dozen bytes
const char* const PAGE_TOKEN_MARK = "__DEVIP_TOKEN__";

// The same time for every comparison, whatever the first differing character.
bool same_token(const std::string& given, const std::string& token) {
    if (given.size() != token.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        difference |= static_cast<unsigned char>(given[i] ^ token[i]);
    }
    return difference == 0;
}

void send_json(httplib::Response& response, int status, const nlohmann::ordered_json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& response, int status, const std::string& why) {
    send_json(response, status, {{"error", why}});
}

// The page and its files are named by the token in the query string, since a
// browser sends no header of ours for them; the API asks for the header.
bool wants_page(const std::string& path) { return path.rfind("/api/", 0) != 0; }

// Every request passes here first. A foreign Host is a page of another site
// that had its name resolve to 127.0.0.1 (DNS rebinding): it never gets in.
httplib::Server::HandlerResponse guard(const WebService& service, const httplib::Request& request,
                                       httplib::Response& response) {
    const std::string port = std::to_string(service.port);
    const std::string host = request.get_header_value("Host");
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
        refuse(response, 421, "this server answers only to 127.0.0.1:" + port + " and localhost:" + port);
        return httplib::Server::HandlerResponse::Handled;
    }
    const std::string given =
        wants_page(request.path) ? request.get_param_value("token") : request.get_header_value(TOKEN_HEADER);
    if (!same_token(given, service.settings.token)) {
        refuse(response, 403,
               wants_page(request.path) ? "open the address that devipctl serve printed, with its token"
                                        : std::string("no valid token in the ") + TOKEN_HEADER + " header");
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

const char* content_type(const std::string& name) {
    const auto ends_with = [&name](const char* suffix) {
        const std::size_t length = std::strlen(suffix);
        return name.size() >= length && name.compare(name.size() - length, length, suffix) == 0;
    };
    if (ends_with(".html")) {
        return "text/html; charset=utf-8";
    }
    if (ends_with(".js")) {
        return "text/javascript; charset=utf-8";
    }
    if (ends_with(".css")) {
        return "text/css; charset=utf-8";
    }
    return "application/octet-stream";
}

void serve_file(const WebService& service, const std::string& name, httplib::Response& response) {
    const EmbeddedFile* file = find_embedded_file(name);
    if (file == nullptr) {
        refuse(response, 404, "no such file");
        return;
    }
    std::string body(reinterpret_cast<const char*>(file->data), file->size);
    // The page names its script and style sheet with the token, and hands it to the script.
    for (auto at = body.find(PAGE_TOKEN_MARK); at != std::string::npos; at = body.find(PAGE_TOKEN_MARK, at)) {
        body.replace(at, std::strlen(PAGE_TOKEN_MARK), service.settings.token);
    }
    response.set_content(body, content_type(name));
}

nlohmann::ordered_json devices_json(WebService& service) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(service.mutex);
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const auto& device : service.devices) {
        devices.push_back(
            {{"uid", uid_text(device.uid)},
             {"ip", format_ipv4(device.address)},
             {"mask", format_ipv4(device.mask)},
             {"interface", device.interface},
             {"heard_ms_ago",
              std::chrono::duration_cast<std::chrono::milliseconds>(now - device.last_heard).count()}});
    }
    nlohmann::ordered_json busy = nlohmann::ordered_json::array();
    for (const auto uid : service.busy) {
        busy.push_back(uid_text(uid));
    }
    return {{"devices", devices}, {"busy", busy}, {"listening", service.listening}};
}

// The change's outcome from its JSON line, or, when the change ended before
// sending (not heard, a port held), only its status and messages.
nlohmann::ordered_json outcome_json(const ChangeRequest& request, int status, const std::string& out,
                                    const std::string& err) {
    nlohmann::ordered_json outcome = nlohmann::ordered_json::parse(out, nullptr, false);
    if (outcome.is_discarded() || !outcome.is_object()) {
        outcome = {{"uid", uid_text(request.target.uid)}, {"action", action_name(request.action)}};
    }
    std::string messages;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        const std::string prefix = "devipctl: ";
        messages +=
            (messages.empty() ? "" : "; ") + (line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line);
    }
    outcome["status"] = status;
    outcome["message"] = messages;
    outcome["time"] = utc_now_text();
    return outcome;
}

// Takes the announcement port from the listener for a change: the change's
// own scan and verification listen on it. Bounded by PORT_HANDOVER.
void take_port(WebService& service) {
    std::unique_lock<std::mutex> lock(service.mutex);
    service.port_wanted = true;
    service.changed.wait_for(lock, PORT_HANDOVER, [&service] { return !service.listener_in_window; });
}

void give_port_back(WebService& service) {
    {
        std::lock_guard<std::mutex> lock(service.mutex);
        service.port_wanted = false;
    }
    service.changed.notify_all();
}

void handle_change(WebService& service, const httplib::Request& http_request, httplib::Response& response) {
    if (http_request.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
        refuse(response, 415, "a change is sent as application/json");
        return;
    }
    const nlohmann::json body = nlohmann::json::parse(http_request.body, nullptr, false);
    ChangeRequest request;
    std::string error;
    if (body.is_discarded() ||
        parse_web_change(body, service.settings.change_defaults, request, error) != 0) {
        refuse(response, 400, body.is_discarded() ? "the change is not JSON" : error);
        return;
    }
    const std::uint64_t uid = request.target.uid;
    {
        std::lock_guard<std::mutex> lock(service.mutex);
        if (!service.busy.insert(uid).second) {
            refuse(response, 409,
                   "device " + uid_text(uid) + " is busy with another change; try again when it has ended");
            return;
        }
    }
    std::ostringstream out;
    std::ostringstream err;
    int status = EXIT_FAILED;
    {
        // Changes of other devices queue here: each exchange holds the command port.
        std::lock_guard<std::mutex> wire(service.exchange);
        take_port(service);
        try {
            status = service.settings.change(request, out, err);
        } catch (const std::exception& failure) {
            err << "devipctl: the change failed: " << failure.what() << "\n";
        }
        give_port_back(service);
    }
    nlohmann::ordered_json outcome = outcome_json(request, status, out.str(), err.str());
    {
        std::lock_guard<std::mutex> lock(service.mutex);
        service.busy.erase(uid);
        service.changes.push_back(outcome);
    }
    send_json(response, 200, outcome);
}

void add_routes(WebService& service) {
    auto& http = service.http;
    http.set_pre_routing_handler([&service](const httplib::Request& request, httplib::Response& response) {
        return guard(service, request, response);
    });
    // Nothing else reads the page's answers: no CORS header, no framing, no referrer.
    http.set_default_headers({{"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"X-Frame-Options", "DENY"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Content-Security-Policy",
                               "default-src 'self'; img-src 'self' data: blob:; frame-ancestors 'none'"}});
    http.set_payload_max_length(BODY_LIMIT);
    http.Get("/", [&service](const httplib::Request&, httplib::Response& response) {
        serve_file(service, "index.html", response);
    });
    http.Get(R"(/([a-z]+\.(html|js|css)))",
             [&service](const httplib::Request& request, httplib::Response& response) {
                 serve_file(service, request.matches[1], response);
             });
    http.Get("/api/devices", [&service](const httplib::Request&, httplib::Response& response) {
        send_json(response, 200, devices_json(service));
    });
    http.Get("/api/changes", [&service](const httplib::Request&, httplib::Response& response) {
        std::lock_guard<std::mutex> lock(service.mutex);
        send_json(response, 200, {{"changes", service.changes}});
    });
    http.Get("/api/devices.csv", [&service](const httplib::Request&, httplib::Response& response) {
        std::lock_guard<std::mutex> lock(service.mutex);
        response.set_header("Content-Disposition", "attachment; filename=\"devices.csv\"");
        response.set_content(devices_csv(service.devices), "text/csv; charset=utf-8");
    });
    http.Get("/api/change", [](const httplib::Request&, httplib::Response& response) {
        refuse(response, 405, "a change is sent by POST");
    });
    http.Post("/api/change", [&service](const httplib::Request& request, httplib::Response& response) {
        handle_change(service, request, response);
    });
}

}  // namespace

const EmbeddedFile* find_embedded_file(const std::string& name) {
    for (std::size_t i = 0; i < EMBEDDED_FILE_COUNT; ++i) {
        if (name == EMBEDDED_FILES[i].name) {
            return &EMBEDDED_FILES[i];
        }
    }
    return nullptr;
}

std::string make_token() {
    std::random_device source;
    std::string token;
    const char* const digits = "0123456789abcdef";
    for (std::size_t i = 0; i < TOKEN_BYTES; i += 4) {
        std::uint32_t word = source();
        for (int nibble = 0; nibble < 8; ++nibble, word >>= 4) {
            token += digits[word & 0xFU];
        }
    }
    return token;
}

int parse_web_change(const nlohmann::json& body, const ChangeRequest& defaults, ChangeRequest& request,
                     std::string& error) {
    const auto text = [&body](const char* key) {
        const auto found = body.find(key);
        return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    if (!body.is_object()) {
        error = "the change is not a JSON object";
        return 1;
    }
    ChangeRequest parsed = defaults;
    if (parse_target(text("uid"), parsed.target, error) != 0) {
        return 1;
    }
    if (!parsed.target.by_uid) {
        error = "the page names a device by its UID, not \"" + text("uid") + "\"";
        return 1;
    }
    const std::string action = text("action");
    const Action actions[] = {Action::set_ip, Action::set_root_ip, Action::dhcp_on, Action::dhcp_off};
    const auto* chosen = std::find_if(std::begin(actions), std::end(actions), [&action](Action candidate) {
        return action_name(candidate) == action;
    });
    if (chosen == std::end(actions)) {
        error = "unknown change \"" + action + "\" (set-ip, set-root-ip, dhcp-on or dhcp-off)";
        return 1;
    }
    parsed.action = *chosen;
    if (parsed.action == Action::dhcp_on) {
        if (!text("address").empty() || !text("mask").empty()) {
            error = "dhcp on takes no address (\"" + text("address") + "\")";
            return 1;
        }
    } else if (parse_address_and_mask(text("address"), text("mask"), parsed.address, parsed.mask, error) !=
               0) {
        return 1;
    }
    parsed.json = true;
    parsed.progress = false;
    parsed.no_scan = false;
    request = parsed;
    return 0;
}

std::string devices_csv(const std::vector<ListedDevice>& devices) {
    std::string csv = "uid,ip,mask\n";
    for (const auto& device : devices) {
        csv +=
            uid_text(device.uid) + "," + format_ipv4(device.address) + "," + format_ipv4(device.mask) + "\n";
    }
    return csv;
}

void note_hearing(WebService& service, const Hearing& hearing,
                  const std::vector<LocalInterface>& interfaces) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(service.mutex);
    for (const auto& heard : sorted_devices(hearing, interfaces)) {
        auto known = std::find_if(service.devices.begin(), service.devices.end(),
                                  [&heard](const ListedDevice& device) { return device.uid == heard.uid; });
        if (known == service.devices.end()) {
            ListedDevice added;
            added.uid = heard.uid;
            known = service.devices.insert(service.devices.end(), added);
        }
        known->address = heard.address;
        known->mask = heard.mask;
        known->interface = interface_name(heard, interfaces);
        known->last_heard = now;
    }
}

void run_listener(WebService& service, const std::vector<LocalInterface>& interfaces) {
    const std::string names = interface_names(interfaces);
    {
        std::lock_guard<std::mutex> lock(service.mutex);
        service.listener_running = true;
        service.listening = "listening on " + names;
    }
    const auto give_way = [&service](const Hearing&) { return service.port_wanted || service.stopping; };
    while (!service.stopping) {
        {
            std::unique_lock<std::mutex> lock(service.mutex);
            service.changed.wait(lock, [&service] { return !service.port_wanted || service.stopping; });
            if (service.stopping) {
                break;
            }
            service.listener_in_window = true;
        }
        Hearing hearing;
        std::string error;
        const int listened = listen_for_announcements(
            interfaces, ListenSettings{ANNOUNCE_PORT, LISTENER_WINDOW_MS}, give_way, hearing, error);
        note_hearing(service, hearing, interfaces);
        {
            std::unique_lock<std::mutex> lock(service.mutex);
            service.listener_in_window = false;
            service.listening = listened == LISTEN_OK ? "listening on " + names : error;
            service.changed.notify_all();
            if (listened != LISTEN_OK) {
                // A port held elsewhere: try again, without spinning.
                service.changed.wait_for(lock, std::chrono::seconds(1),
                                         [&service] { return service.stopping.load(); });
            }
        }
    }
    std::lock_guard<std::mutex> lock(service.mutex);
    service.listener_running = false;
}

int start_web_service(WebService& service, std::string& error) {
    add_routes(service);
    if (service.settings.port == 0) {
        const int bound = service.http.bind_to_any_port(service.settings.host);
        service.port = bound > 0 ? static_cast<std::uint16_t>(bound) : 0;
    } else if (service.http.bind_to_port(service.settings.host, service.settings.port)) {
        service.port = service.settings.port;
    }
    if (service.port == 0) {
        error = "cannot listen on " + service.settings.host + " port " +
                std::to_string(service.settings.port) + ": it is taken, or not ours to take";
        return 1;
    }
    service.thread = std::thread([&service] { service.http.listen_after_bind(); });
    // A stop before the loop runs would go unheard, and the thread would never end.
    for (int waited = 0; !service.http.is_running() && waited < 5000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

void stop_web_service(WebService& service) {
    {
        std::lock_guard<std::mutex> lock(service.mutex);
        service.stopping = true;
    }
    service.changed.notify_all();
    service.http.stop();
    if (service.thread.joinable()) {
        service.thread.join();
    }
}

}  // namespace devip::ctl
