#include "ctl/serve/serve_http.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

#include "ctl/core/input.hpp"
#include "ctl/core/order_log.hpp"
#include "ctl/core/plan.hpp"
#include "ctl/core/plan_report.hpp"
#include "ctl/core/report.hpp"
#include "ctl/serve/serve_files.hpp"
#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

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
    response.set_content(json_text(body), "application/json");
}

void refuse(httplib::Response& response, int status, const std::string& why) {
    send_json(response, status, {{"error", why}});
}

// The page and its files are named by the token in the query string, since a
// browser sends no header of ours for them; the API asks for the header.
bool wants_page(const std::string& path) { return path.rfind("/api/", 0) != 0; }

const char* const POST_PATHS[] = {"/api/change", "/api/check", "/api/plan/check", "/api/plan/apply"};

bool takes_body(const httplib::Request& request) {
    return request.method == "POST" &&
           std::find(std::begin(POST_PATHS), std::end(POST_PATHS), request.path) != std::end(POST_PATHS);
}

// The icon is no secret, and a browser asks for it without the page's query string.
bool is_icon(const httplib::Request& request) {
    return (request.method == "GET" || request.method == "HEAD") && request.path == "/favicon.ico";
}

// What a browser shows for a page's address without its token, or with a
// wrong one (an earlier run's): where the right one is, never the token.
std::string token_page(std::uint16_t port) {
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/?token=";
    return "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\">"
           "<title>devip: open the address devipctl serve printed</title></head>\n<body>\n"
           "<h1>This page needs the address that devipctl serve printed</h1>\n"
           "<p>devipctl serve prints its page's address when it starts, in the terminal where it runs: "
           "<code>" +
           address +
           "</code> followed by 32 hex digits. Open that whole address; this one has no token, or a wrong "
           "one "
           "(each run of devipctl serve draws a new one).</p>\n"
           "<p>No address at hand? End devipctl serve with Ctrl-C and start it again, or with --open, which "
           "opens the page in the browser.</p>\n</body>\n</html>\n";
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    return first == std::string::npos ? std::string()
                                      : text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Headers that say where a request goes or how long its body is: given twice,
// a proxy and this server could each read another one.
const char* const SINGLE_HEADERS[] = {"Host", "Content-Length", "Transfer-Encoding", "Content-Type",
                                      TOKEN_HEADER};

// Every refusal before the body is read ends the connection: the body is not read as a next request.
httplib::Server::HandlerResponse refuse_unread(httplib::Response& response, int status,
                                               const std::string& why) {
    refuse(response, status, why);
    close_after_answer(response);
    return httplib::Server::HandlerResponse::Handled;
}

// Every request passes here first. A foreign Host is a page of another site
// that had its name resolve to 127.0.0.1 (DNS rebinding): it never gets in.
httplib::Server::HandlerResponse guard(const WebService& service, const httplib::Request& request,
                                       httplib::Response& response) {
    for (const char* name : SINGLE_HEADERS) {
        if (request.get_header_value_count(name) > 1) {
            return refuse_unread(response, 400,
                                 std::string("the request has more than one ") + name + " header");
        }
    }
    const std::string port = std::to_string(service.port);
    const std::string host = request.get_header_value("Host");
    // A browser leaves out the port when it is HTTP's own.
    const bool bare = service.port == 80 && (host == "127.0.0.1" || host == "localhost");
    if (host != "127.0.0.1:" + port && host != "localhost:" + port && !bare) {
        return refuse_unread(response, 421,
                             "this server answers only to 127.0.0.1:" + port + " and localhost:" + port);
    }
    if (is_icon(request)) {
        return httplib::Server::HandlerResponse::Unhandled;
    }
    const std::string given =
        wants_page(request.path) ? request.get_param_value("token") : request.get_header_value(TOKEN_HEADER);
    if (!same_token(given, service.settings.token)) {
        if (wants_page(request.path)) {
            response.status = 403;
            response.set_content(token_page(service.port), "text/html; charset=utf-8");
            close_after_answer(response);
            return httplib::Server::HandlerResponse::Handled;
        }
        return refuse_unread(response, 403, std::string("no valid token in the ") + TOKEN_HEADER + " header");
    }
    // httplib would read any other request's body whole, whatever its length.
    if (request.method != "GET" && request.method != "HEAD" && !takes_body(request)) {
        return refuse_unread(response, 405,
                             "this server takes GET, and POST for /api/check, /api/change and /api/plan/*");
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
    if (ends_with(".svg")) {
        return "image/svg+xml";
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

const char* state_name(JobState state) {
    switch (state) {
        case JobState::queued:
            return "queued";
        case JobState::running:
            return "running";
        case JobState::done:
            break;
    }
    return "done";
}

std::vector<ListedDevice> listed_devices(const WebService& service, std::string& listening) {
    return service.settings.devices ? service.settings.devices(listening) : std::vector<ListedDevice>{};
}

nlohmann::ordered_json devices_json(WebService& service) {
    const auto now = std::chrono::steady_clock::now();
    std::string listening;
    const auto listed = listed_devices(service, listening);
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const auto& device : listed) {
        devices.push_back(
            {{"uid", uid_text(device.uid)},
             {"ip", format_ipv4(device.address)},
             {"mask", format_ipv4(device.mask)},
             {"interface", device.interface},
             {"heard_ms_ago",
              std::chrono::duration_cast<std::chrono::milliseconds>(now - device.last_heard).count()},
             {"conflicts", conflict_names(device.conflicts)}});
    }
    nlohmann::ordered_json busy = nlohmann::ordered_json::array();
    {
        std::lock_guard<std::mutex> lock(service.mutex);
        for (const auto uid : service.busy) {
            busy.push_back(uid_text(uid));
        }
    }
    const std::uint64_t dropped = service.settings.dropped ? service.settings.dropped() : 0;
    if (dropped != 0) {
        listening += "; " + dropped_text(dropped);
    }
    nlohmann::ordered_json table = record_head("device_table");
    table["devices"] = devices;
    table["busy"] = busy;
    table["listening"] = listening;
    table["dropped"] = dropped;
    return table;
}

nlohmann::ordered_json job_json(const Job& job) {
    using Json = nlohmann::ordered_json;
    const bool done = job.state == JobState::done;
    Json record = record_head("job");
    record["job"] = job.id;
    record["uid"] = uid_text(job.request.target.uid);
    record["state"] = state_name(job.state);
    record["change"] = done ? job.change : Json(nullptr);
    record["status"] = done ? Json(job.status) : Json(nullptr);
    record["text"] = done ? Json(job.text) : Json(nullptr);
    record["message"] = done ? Json(job.message) : Json(nullptr);
    record["time"] = done ? Json(job.time) : Json(nullptr);
    return record;
}

// Ends a job with its change's outcome: its record kept, its device free, the history bounded.
// A plan's row reads as apply gives it, a single change as set-ip does.
void finish_job(WebService& service, Job& job, const ChangeOutcome& outcome, int status,
                const std::string& messages) {
    job.state = JobState::done;
    job.row = outcome;
    job.change = job.plan_row ? row_json(outcome, false) : change_json(outcome);
    job.status = status;
    job.text = job.plan_row ? row_outcome_text(outcome) : change_text(outcome);
    job.message = messages;
    job.time = utc_now_text();
    service.busy.erase(job.request.target.uid);
    service.changes.push_back(job_json(job));
    while (service.changes.size() > service.settings.history_limit) {
        service.changes.pop_front();
    }
    // Forget the oldest finished jobs beyond the bound; queued and running ones stay.
    std::size_t finished = 0;
    for (const auto& [id, kept] : service.jobs) {
        finished += kept.state == JobState::done ? 1 : 0;
    }
    for (auto oldest = service.jobs.begin();
         finished > service.settings.history_limit && oldest != service.jobs.end();) {
        if (oldest->second.state == JobState::done) {
            oldest = service.jobs.erase(oldest);
            --finished;
        } else {
            ++oldest;
        }
    }
}

void run_job_worker(WebService& service) {
    std::unique_lock<std::mutex> lock(service.mutex);
    for (;;) {
        service.jobs_changed.wait(lock, [&service] { return service.stopping || !service.queue.empty(); });
        if (service.queue.empty()) {
            return;  // stopping, and nothing left that was started
        }
        Job& job = service.jobs.at(service.queue.front());
        service.queue.pop_front();
        job.state = JobState::running;
        const ChangeRequest request = job.request;
        const bool plan_row = job.plan_row;
        ChangeOutcome outcome = job.row;
        const std::size_t running = ++service.running;
        lock.unlock();
        if (service.settings.running_changed) {
            service.settings.running_changed(running);
        }

        std::string messages;
        const Say say = [&messages](const std::string& text) {
            messages += (messages.empty() ? "" : "; ") + text;
        };
        int status = EXIT_ENVIRONMENT;
        try {
            status = plan_row ? service.settings.apply_row(outcome, say)
                              : service.settings.change(request, outcome, say);
        } catch (const std::exception& failure) {
            say(std::string("the change failed: ") + failure.what());
            if (!plan_row) {
                outcome.change = change_of(request, request.target.uid);
            }
            outcome.outcome = Outcome::local;
        }
        lock.lock();
        finish_job(service, job, outcome, status, messages);
        const std::size_t still = --service.running;
        service.jobs_changed.notify_all();
        if (service.settings.running_changed) {
            lock.unlock();
            service.settings.running_changed(still);
            lock.lock();
        }
    }
}

// One of `types` in any case, alone or with a charset of UTF-8 (JSON's only
// one, and what the page sends): "application/json", "text/csv".
bool has_media_type(const std::string& value, std::initializer_list<const char*> types) {
    const std::string type = lower(value);
    const auto semicolon = type.find(';');
    const std::string media = trimmed(type.substr(0, semicolon));
    if (std::none_of(types.begin(), types.end(), [&media](const char* each) { return media == each; })) {
        return false;
    }
    if (semicolon == std::string::npos) {
        return true;
    }
    const std::string parameter = trimmed(type.substr(semicolon + 1));
    return parameter == "charset=utf-8" || parameter == "charset=\"utf-8\"";
}

// A Content-Length as HTTP writes it: digits only.
bool parse_length(const std::string& text, std::uint64_t& length) {
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return false;
    }
    length = std::stoull(text);
    return true;
}

// Reads a body of at most `limit` bytes whatever its framing; `what` names it
// ("a change"). Returns true with `body`, or false after answering the refusal.
bool read_body(const httplib::Request& request, httplib::Response& response,
               const httplib::ContentReader& reader, std::size_t limit, const std::string& what,
               std::string& body) {
    const std::string encoding = request.get_header_value("Transfer-Encoding");
    const bool has_length = request.has_header("Content-Length");
    std::uint64_t length = 0;
    if (!encoding.empty() && (has_length || lower(encoding) != "chunked")) {
        refuse_unread(response, 400, what + " is sent with a Content-Length or chunked, nothing else");
        return false;
    }
    if (encoding.empty() && !has_length) {
        refuse_unread(response, 411, what + " is sent with its Content-Length, or chunked");
        return false;
    }
    if (has_length && !parse_length(request.get_header_value("Content-Length"), length)) {
        refuse_unread(response, 400, "the Content-Length is not a number");
        return false;
    }
    const std::string too_long = what + " is at most " + std::to_string(limit) + " bytes";
    if (length > limit) {
        refuse_unread(response, 413, too_long);
        return false;
    }
    bool over = false;
    const bool whole = reader([&body, &over, limit](const char* data, std::size_t size) {
        over = body.size() + size > limit;
        if (!over) {
            body.append(data, size);
        }
        return !over;
    });
    if (over || !whole) {
        refuse_unread(response, over ? 413 : 400, over ? too_long : what + "'s body did not arrive whole");
        return false;
    }
    return true;
}

// Reads a body of one of `types` (the first names it in the refusal), at most `limit` bytes.
// Returns true with `body`, or false after answering the refusal.
bool read_typed_body(const httplib::Request& request, httplib::Response& response,
                     const httplib::ContentReader& reader, std::initializer_list<const char*> types,
                     std::size_t limit, const std::string& what, std::string& body) {
    if (!has_media_type(request.get_header_value("Content-Type"), types)) {
        refuse_unread(response, 415, what + " is sent as " + *types.begin());
        return false;
    }
    return read_body(request, response, reader, limit, what, body);
}

// Reads and checks a change's body against the devices listed now. Returns
// true with `request` and those devices in `heard`, or false after answering the refusal.
bool read_change(WebService& service, const httplib::Request& http_request, httplib::Response& response,
                 const httplib::ContentReader& reader, ChangeRequest& request,
                 std::vector<HeardDevice>& heard) {
    std::string text;
    if (!read_typed_body(http_request, response, reader, {"application/json"}, BODY_LIMIT, "a change",
                         text)) {
        return false;
    }
    const nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded()) {
        refuse(response, 400, "the change is not JSON");
        return false;
    }
    std::string listening;
    for (const auto& device : listed_devices(service, listening)) {
        heard.push_back({device.uid, device.address, device.mask, 0, 0});
    }
    const auto own =
        service.settings.own_addresses ? service.settings.own_addresses() : std::vector<HostAddress>{};
    std::string error;
    if (parse_web_change(body, service.settings.change_defaults, own, heard, request, error) != 0) {
        refuse(response, 400, error);
        return false;
    }
    return true;
}

// POST /api/check: the change's dry run on the devices listed now, nothing queued.
void handle_check(WebService& service, const httplib::Request& http_request, httplib::Response& response,
                  const httplib::ContentReader& reader) {
    ChangeRequest request;
    std::vector<HeardDevice> heard;
    if (!read_change(service, http_request, response, reader, request, heard)) {
        return;
    }
    send_json(response, 200, check_json(heard_change(request, heard, {})));
}

void handle_change(WebService& service, const httplib::Request& http_request, httplib::Response& response,
                   const httplib::ContentReader& reader) {
    ChangeRequest request;
    std::vector<HeardDevice> heard;
    if (!read_change(service, http_request, response, reader, request, heard)) {
        return;
    }
    const std::uint64_t uid = request.target.uid;
    std::lock_guard<std::mutex> lock(service.mutex);
    if (service.stopping) {
        refuse(response, 503, "devipctl serve is stopping; nothing new starts");
        return;
    }
    if (service.busy.count(uid) != 0) {
        refuse(response, 409,
               "device " + uid_text(uid) + " is busy with another change; try again when it has ended");
        return;
    }
    if (service.queue.size() >= service.settings.queue_limit) {
        refuse(response, 429,
               "the queue of " + std::to_string(service.settings.queue_limit) +
                   " changes is full; try again when some have ended");
        return;
    }
    Job job;
    job.id = service.next_job++;
    job.request = request;
    service.busy.insert(uid);
    service.queue.push_back(job.id);
    const auto placed = service.jobs.emplace(job.id, job).first;
    service.jobs_changed.notify_one();
    send_json(response, 202, job_json(placed->second));
}

// A refused plan: the count and what, and every line's reason, as apply lists them.
void refuse_plan(httplib::Response& response, const std::vector<PlanError>& errors, const std::string& what) {
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    for (const auto& error : errors) {
        lines.push_back(printable(plan_error_text(error)));
    }
    send_json(response, 400,
              {{"error", std::to_string(errors.size()) + " " + what + " in the plan; nothing sent"},
               {"errors", lines}});
}

// Reads and checks a plan as apply does: the whole text, this PC's addresses,
// then the devices heard now. Returns true with each row's change, or false
// after answering the refusal.
bool read_plan(WebService& service, const httplib::Request& http_request, httplib::Response& response,
               const httplib::ContentReader& reader, std::vector<ChangeOutcome>& rows) {
    std::string text;
    // A browser gives a CSV file as text/csv, or as text/plain.
    if (!read_typed_body(http_request, response, reader, {"text/csv", "text/plain"}, PLAN_UPLOAD_LIMIT,
                         "a plan", text)) {
        return false;
    }
    const auto own =
        service.settings.own_addresses ? service.settings.own_addresses() : std::vector<HostAddress>{};
    std::vector<PlanRow> plan;
    std::vector<PlanError> errors;
    const AddressRules rules;  // the page has no --force or --allow-link-local
    const PlanCheck checked = check_plan(text, rules, own, plan, errors);
    if (checked == PlanCheck::too_many_rows) {
        refuse(response, 413,
               "the plan has more than " + std::to_string(PLAN_MAX_ROWS) + " rows; nothing sent");
        return false;
    }
    if (checked != PlanCheck::ok) {
        refuse_plan(response, errors, plan_check_words(checked));
        return false;
    }
    if (plan.empty()) {
        refuse(response, 400, "the plan has no rows; nothing sent");
        return false;
    }
    const Hearing hearing = service.settings.hearing ? service.settings.hearing() : Hearing{};
    if (plan_row_changes(plan, hearing, service.settings.interfaces, rules, rows, errors) != 0) {
        refuse_plan(response, errors, "address(es) taken");
        return false;
    }
    return true;
}

// The plan's rows as the dry run gives them, and the counts.
nlohmann::ordered_json plan_json(const std::vector<ChangeOutcome>& rows) {
    nlohmann::ordered_json answer = record_head("plan");
    answer["rows"] = nlohmann::ordered_json::array();
    answer["lines"] = nlohmann::ordered_json::array();
    OutcomeTally tally;
    for (const auto& row : rows) {
        answer["rows"].push_back(row_json(row, true));
        answer["lines"].push_back(row_plan_text(row));
        ++tally[row.outcome];
    }
    answer["summary"] = plan_summary_json(tally);
    answer["jobs"] = nlohmann::ordered_json::array();
    return answer;
}

// POST /api/plan/check and /api/plan/apply: the dry run, and for apply each
// row to change queued as a job. A plan is queued whole or not at all.
void handle_plan(WebService& service, const httplib::Request& http_request, httplib::Response& response,
                 const httplib::ContentReader& reader, bool apply) {
    std::vector<ChangeOutcome> rows;
    if (!read_plan(service, http_request, response, reader, rows)) {
        return;
    }
    nlohmann::ordered_json answer = plan_json(rows);
    if (!apply) {
        send_json(response, 200, answer);
        return;
    }
    std::vector<const ChangeOutcome*> changes;
    for (const auto& row : rows) {
        if (row.outcome == Outcome::not_started) {
            changes.push_back(&row);
        }
    }
    std::lock_guard<std::mutex> lock(service.mutex);
    if (service.stopping) {
        refuse(response, 503, "devipctl serve is stopping; nothing new starts");
        return;
    }
    std::string busy;
    for (const auto* row : changes) {
        if (service.busy.count(row->change.uid) != 0) {
            busy += (busy.empty() ? "" : ", ") + uid_text(row->change.uid);
        }
    }
    if (!busy.empty()) {
        refuse(response, 409,
               "busy with another change: " + busy + "; nothing sent, try again when it has ended");
        return;
    }
    if (service.queue.size() + changes.size() > service.settings.queue_limit) {
        refuse(response, 429,
               "the queue of " + std::to_string(service.settings.queue_limit) + " changes has room for " +
                   std::to_string(service.settings.queue_limit - service.queue.size()) + ", the plan has " +
                   std::to_string(changes.size()) + "; nothing sent");
        return;
    }
    for (const auto* row : changes) {
        Job job;
        job.id = service.next_job++;
        job.request.target.by_uid = true;
        job.request.target.uid = row->change.uid;
        job.plan_row = true;
        job.row = *row;
        service.busy.insert(row->change.uid);
        service.queue.push_back(job.id);
        answer["jobs"].push_back(job_json(service.jobs.emplace(job.id, job).first->second));
    }
    service.jobs_changed.notify_all();
    send_json(response, 202, answer);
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
    http.set_payload_max_length(PLAN_UPLOAD_LIMIT);  // each route caps its own body below this
    http.Get("/", [&service](const httplib::Request&, httplib::Response& response) {
        serve_file(service, "index.html", response);
    });
    http.Get("/favicon.ico", [&service](const httplib::Request&, httplib::Response& response) {
        serve_file(service, "favicon.svg", response);
    });
    http.Get(R"(/([a-z]+\.(html|js|css|svg)))",
             [&service](const httplib::Request& request, httplib::Response& response) {
                 serve_file(service, request.matches[1], response);
             });
    http.Get("/api/devices", [&service](const httplib::Request&, httplib::Response& response) {
        send_json(response, 200, devices_json(service));
    });
    http.Get("/api/changes", [&service](const httplib::Request&, httplib::Response& response) {
        nlohmann::ordered_json history = record_head("change_history");
        std::lock_guard<std::mutex> lock(service.mutex);
        history["changes"] = nlohmann::ordered_json(service.changes);
        send_json(response, 200, history);
    });
    http.Get("/api/jobs", [&service](const httplib::Request&, httplib::Response& response) {
        nlohmann::ordered_json list = record_head("job_list");
        list["jobs"] = nlohmann::ordered_json::array();
        std::lock_guard<std::mutex> lock(service.mutex);
        for (const auto& [id, job] : service.jobs) {
            list["jobs"].push_back(job_json(job));
        }
        send_json(response, 200, list);
    });
    http.Get(R"(/api/jobs/(\d{1,18}))",
             [&service](const httplib::Request& request, httplib::Response& response) {
                 const std::uint64_t id = std::stoull(request.matches[1]);
                 std::lock_guard<std::mutex> lock(service.mutex);
                 const auto found = service.jobs.find(id);
                 if (found == service.jobs.end()) {
                     refuse(response, 404,
                            "no job " + std::to_string(id) + " (finished jobs are kept for a while only)");
                     return;
                 }
                 send_json(response, 200, job_json(found->second));
             });
    http.Get("/api/devices.csv", [&service](const httplib::Request&, httplib::Response& response) {
        std::string listening;
        response.set_header("Content-Disposition", "attachment; filename=\"devices.csv\"");
        response.set_content(devices_csv(listed_devices(service, listening)), "text/csv; charset=utf-8");
    });
    for (const char* path : POST_PATHS) {
        http.Get(path, [](const httplib::Request&, httplib::Response& response) {
            refuse(response, 405, "a change or a plan is sent by POST");
        });
    }
    http.Post("/api/check", [&service](const httplib::Request& request, httplib::Response& response,
                                       const httplib::ContentReader& reader) {
        handle_check(service, request, response, reader);
    });
    http.Post("/api/change", [&service](const httplib::Request& request, httplib::Response& response,
                                        const httplib::ContentReader& reader) {
        handle_change(service, request, response, reader);
    });
    http.Post("/api/plan/check", [&service](const httplib::Request& request, httplib::Response& response,
                                            const httplib::ContentReader& reader) {
        handle_plan(service, request, response, reader, false);
    });
    http.Post("/api/plan/apply", [&service](const httplib::Request& request, httplib::Response& response,
                                            const httplib::ContentReader& reader) {
        handle_plan(service, request, response, reader, true);
    });
}

// One server per port: httplib's own default also sets SO_REUSEPORT, which
// lets a second server bind the same port and take requests at random.
void bind_alone(socket_t socket) { platform::claim_port_alone(socket); }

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

int parse_web_change(const nlohmann::json& body, const ChangeRequest& defaults,
                     const std::vector<HostAddress>& host, const std::vector<HeardDevice>& heard,
                     ChangeRequest& request, std::string& error) {
    const auto text = [&body](const char* key) {
        const auto found = body.find(key);
        return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    if (!body.is_object()) {
        error = "the change is not a JSON object";
        return 1;
    }
    ChangeWords words;
    words.front = ChangeFront::page;
    words.target = text("uid");
    words.action = text("action");
    words.address = text("address");
    words.mask = text("mask");
    words.interfaces = defaults.interfaces;
    words.window_ms = defaults.window_ms;
    words.verify_ms = defaults.verify_ms;
    words.no_verify = !defaults.verify;
    words.log_path = defaults.log_path;
    words.dry_run = defaults.dry_run;
    words.force = defaults.rules.force;
    words.allow_link_local = defaults.rules.allow_link_local;
    words.json = true;
    ChangeRequest checked = defaults;
    if (check_change(words, host, heard, checked, error) != 0) {
        return 1;
    }
    checked.progress = false;
    request = checked;
    return 0;
}

std::string devices_csv(const std::vector<ListedDevice>& devices) {
    std::string csv = PLAN_CSV_HEADER;
    for (const auto& device : devices) {
        csv += plan_csv_row(device.uid, device.address, device.mask, device.conflicts);
    }
    return csv;
}

std::string confirm_text(const ChangeOutcome& planned) {
    const Change& change = planned.change;
    const std::string now =
        planned.before_known ? " (now " + address_mask_text(planned.before_address, planned.before_mask) + ")"
                             : std::string();
    const std::string address = address_mask_text(change.address, change.mask);
    std::string words;
    switch (command_action(change)) {
        case Action::set_ip:
            words = "set the IP address to " + address;
            break;
        case Action::set_root_ip:
            words = "set the root IP address to " + address_mask_text(change.root_address, change.root_mask) +
                    " (the device keeps its own address)";
            break;
        case Action::dhcp_on:
            words = "switch DHCP on";
            break;
        case Action::dhcp_off:
            words = "switch DHCP off and set the IP address to " + address;
            break;
    }
    return "Device " + uid_text(change.uid) + now + ": " + words + "?";
}

nlohmann::ordered_json check_json(const ChangeOutcome& planned) {
    const Change& change = planned.change;
    const Action action = command_action(change);
    nlohmann::ordered_json fields = {{"uid", uid_text(change.uid)}, {"action", action_name(action)}};
    const bool root = action == Action::set_root_ip;
    const bool takes_address = action != Action::dhcp_on;
    fields["address"] = takes_address ? format_ipv4(root ? change.root_address : change.address) : "";
    fields["mask"] = takes_address ? format_ipv4(root ? change.root_mask : change.mask) : "";
    nlohmann::ordered_json answer = record_head("check");
    answer["ok"] = true;
    answer["change"] = fields;
    answer["confirm"] = confirm_text(planned);
    return answer;
}

int start_web_service(WebService& service, std::string& error) {
    add_routes(service);
    service.http.request_deadline = service.settings.request_deadline;
    service.http.connection_limit = service.settings.connection_limit;
    service.http.request_byte_limit = REQUEST_BYTE_LIMIT + PLAN_UPLOAD_LIMIT;
    service.http.set_socket_options(bind_alone);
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
    service.http.prepare();
    service.thread = std::thread([&service] { service.http.listen_after_bind(); });
    for (std::size_t i = 0; i < std::max<std::size_t>(service.settings.workers, 1); ++i) {
        service.workers.emplace_back([&service] { run_job_worker(service); });
    }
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
        for (const auto id : service.queue) {
            Job& job = service.jobs.at(id);
            ChangeOutcome outcome = job.row;
            if (!job.plan_row) {
                outcome.change = change_of(job.request, job.request.target.uid);
            }
            outcome.outcome = Outcome::not_started;
            finish_job(service, job, outcome, EXIT_INTERRUPTED, "stopped before it started");
        }
        service.queue.clear();
    }
    service.jobs_changed.notify_all();
    for (auto& worker : service.workers) {
        worker.join();
    }
    service.workers.clear();
    service.http.stop();
    if (service.thread.joinable()) {
        service.thread.join();
    }
}

}  // namespace devip::ctl
