/*
 * Turns the page's HTTP requests into answers: embedded files, JSON about devices and jobs, and
 * checked changes and plans. start_web_service registers the guard and routes, binds the port and
 * only then starts the server's thread; stop_web_service ends both jobs and server. A POST passes
 * the guard, has its body read within a limit, is parsed and checked against the devices and this
 * PC's addresses as they are at that moment, and is then answered as a dry run or handed to the
 * job queue. Handlers share one WebService by reference, and its mutex guards the jobs and the
 * change history.
 */
#include "ctl/serve/serve_http.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "ctl/core/advice.hpp"
#include "ctl/core/input.hpp"
#include "ctl/core/plan.hpp"
#include "ctl/core/report.hpp"
#include "ctl/core/vocabulary.hpp"
#include "ctl/serve/serve_files.hpp"
#include "ctl/serve/serve_guard.hpp"
#include "ctl/serve/serve_jobs.hpp"
#include "ctl/serve/serve_records.hpp"
#include "discovery/device_table.hpp"
#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

// Stands in the embedded files wherever serve_file is to put the token; the files must spell it
// exactly like this.
const char* const PAGE_TOKEN_MARK = "__DEVIP_TOKEN__";

// The type follows from the name's ending alone. Answers carry nosniff, so a browser refuses a
// script or style sheet sent as application/octet-stream: a new kind of file needs its line here
// and its extension in the route's pattern in add_routes.
const char* content_type(const std::string& name) {
    const auto ends_with = [&name](const char* suffix) {
        // The size is compared first, since size() - length would wrap around for a name shorter
        // than the suffix.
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

// Copies the embedded bytes into a string, since they are constant and the token is filled into
// the copy. The search for the mark runs on whatever file is asked for, not on the HTML alone.
void serve_file(const WebService& service, const std::string& name, WebResponse& response) {
    const EmbeddedFile* file = find_embedded_file(name);
    if (file == nullptr) {
        refuse(response, 404, "no such file");
        return;
    }
    std::string body(reinterpret_cast<const char*>(file->data), file->size);
    // The page names its script and style sheet with the token, and hands it to the script.
    for (auto at = body.find(PAGE_TOKEN_MARK); at != std::string::npos; at = body.find(PAGE_TOKEN_MARK, at)) {
        // The next search starts at the same position, where the token now stands. That ends only
        // because a token does not contain the mark itself; one of hex digits cannot.
        body.replace(at, std::strlen(PAGE_TOKEN_MARK), service.settings.token);
    }
    set_content(response, body, content_type(name));
}

// Reads and checks a change's body against the devices listed now. Returns
// true with `request` and those devices in `heard`, or false after answering the refusal.
bool read_change(WebService& service, const WebRequest& http_request, WebResponse& response,
                 const BodyReader& reader, ChangeRequest& request, std::vector<HeardDevice>& heard,
                 std::vector<ListedDevice>* listed = nullptr) {
    // Once read_typed_body has returned true the body was read to its end, so the refusals further
    // down use refuse and leave the connection open for a next request.
    std::string text;
    if (!read_typed_body(http_request, response, reader, {"application/json"}, BODY_LIMIT, "a change",
                         text)) {
        return false;
    }
    // The false turns off exceptions: broken JSON comes back as a discarded value, which the next
    // line tests.
    const nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded()) {
        refuse(response, 400, "the change is not JSON");
        return false;
    }
    std::string listening;
    // Asked for once, and both lists are filled from this one answer, so a caller that wants
    // `listed` judges the same devices the change was checked against.
    const auto devices = listed_devices(service, listening);
    for (const auto& device : devices) {
        heard.push_back({device.uid, device.address, device.mask, 0, 0});
    }
    if (listed != nullptr) {
        *listed = devices;
    }
    // The setting may be left empty, and calling an empty std::function throws; without it, no
    // address counts as this PC's own.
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
void handle_check(WebService& service, const WebRequest& http_request, WebResponse& response,
                  const BodyReader& reader) {
    ChangeRequest request;
    std::vector<HeardDevice> heard;
    std::vector<ListedDevice> listed;
    if (!read_change(service, http_request, response, reader, request, heard, &listed)) {
        return;
    }
    nlohmann::ordered_json answer = check_json(heard_change(request, heard, {}));
    // A stale device may be off or moved: the question says since when it is silent.
    const auto now = std::chrono::steady_clock::now();
    // Only the device the change is for matters here; other stale devices leave the answer as it
    // is.
    for (const auto& device : listed) {
        const auto ago =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - device.last_heard).count();
        if (device.uid == request.target.uid && device_stale(device.period_ms, ago)) {
            answer["stale"] = "it was last heard " + heard_ago_text(ago) + ", and may be off or elsewhere";
            // The note is also added to the question, so whoever confirms reads it there. This
            // relies on check_json having set "confirm" to a string: get throws on anything else.
            answer["confirm"] =
                answer["confirm"].get<std::string>() + " Note: " + answer["stale"].get<std::string>() + ".";
        }
    }
    send_json(response, 200, answer);
}

// Nothing carries over from an earlier /api/check: the body is read and checked anew, because the
// devices may have changed since the page showed the dry run.
void handle_change(WebService& service, const WebRequest& http_request, WebResponse& response,
                   const BodyReader& reader) {
    ChangeRequest request;
    std::vector<HeardDevice> heard;
    if (!read_change(service, http_request, response, reader, request, heard)) {
        return;
    }
    queue_change(service, request, response);
}

// A refused plan: the count and what, and every line's reason, as apply lists them.
void refuse_plan(WebResponse& response, const std::vector<PlanError>& errors, const std::string& what) {
    // With two errors and "address(es) taken" the answer's "error" reads "2 address(es) taken in
    // the plan; nothing sent", and "errors" holds two lines in the order they were found.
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
bool read_plan(WebService& service, const WebRequest& http_request, WebResponse& response,
               const BodyReader& reader, std::vector<ChangeOutcome>& rows) {
    std::string text;
    // A browser gives a CSV file as text/csv, or as text/plain.
    if (!read_typed_body(http_request, response, reader, {"text/csv", "text/plain"}, PLAN_UPLOAD_LIMIT,
                         "a plan", text)) {
        return false;
    }
    // As in read_change, an empty setting means no addresses of this PC's own.
    const auto own =
        service.settings.own_addresses ? service.settings.own_addresses() : std::vector<HostAddress>{};
    std::vector<PlanRow> plan;
    std::vector<PlanError> errors;
    const AddressRules rules;  // the page has no --force or --allow-link-local
    // This looks at the text and this PC's addresses alone. What is on the network comes in only
    // with plan_row_changes below, once the plan itself holds together.
    const PlanCheck checked = check_plan(text, rules, own, plan, errors);
    // Answered apart from the other failures: it is a matter of size, so 413 with the limit, and
    // no list of lines.
    if (checked == PlanCheck::too_many_rows) {
        refuse(response, 413,
               "the plan has more than " + std::to_string(PLAN_MAX_ROWS) + " rows; nothing sent");
        return false;
    }
    if (checked != PlanCheck::ok) {
        refuse_plan(response, errors, plan_check_words(checked));
        return false;
    }
    // A text can pass check_plan and still give no row; it is refused here, so neither a dry run
    // nor a queued plan is ever empty.
    if (plan.empty()) {
        refuse(response, 400, "the plan has no rows; nothing sent");
        return false;
    }
    // Fetched after the text has passed, so the addresses are compared with what is heard as late
    // as possible.
    const Hearing hearing = service.settings.hearing ? service.settings.hearing() : Hearing{};
    if (plan_row_changes(plan, hearing, service.settings.interfaces, rules, rows, errors) != 0) {
        refuse_plan(response, errors, "address(es) taken");
        return false;
    }
    return true;
}

// POST /api/plan/check and /api/plan/apply: the dry run, and for apply each
// row to change queued as a job. A plan is queued whole or not at all.
void handle_plan(WebService& service, const WebRequest& http_request, WebResponse& response,
                 const BodyReader& reader, bool apply) {
    std::vector<ChangeOutcome> rows;
    if (!read_plan(service, http_request, response, reader, rows)) {
        return;
    }
    // Check and apply share the path up to here, so a plan that apply would refuse in read_plan is
    // refused by check in the same words. The same answer then goes to queue_plan for apply.
    nlohmann::ordered_json answer = plan_json(rows);
    if (!apply) {
        send_json(response, 200, answer);
        return;
    }
    queue_plan(service, rows, answer, response);
}

// POST /api/plan/bulk: {"uids":[...],"from","mask","root_ip","root_mask"} ->
// 200 text/csv, the plan that gives the devices addresses from "from" up
// (the page then has it checked and applied as any plan), or 400.
void handle_bulk(WebService& service, const WebRequest& http_request, WebResponse& response,
                 const BodyReader& reader) {
    std::string text;
    if (!read_typed_body(http_request, response, reader, {"application/json"}, PLAN_UPLOAD_LIMIT,
                         "a bulk change", text)) {
        return;
    }
    // Broken JSON needs no test of its own: a discarded value is not an object, so it ends in the
    // refusal for missing "uids" below.
    const nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    // A key that is absent or holds anything but a string reads as empty text, and bulk_plan then
    // decides whether the field may be empty.
    const auto field = [&body](const char* key) {
        const auto found = body.find(key);
        return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    std::vector<std::uint64_t> uids;
    std::string error;
    // end() stands for both "not an object" and "no such key", so the one condition below covers
    // them.
    const auto listed = body.is_object() ? body.find("uids") : body.end();
    if (listed == body.end() || !listed->is_array() || listed->empty()) {
        refuse(response, 400, "choose the devices first (uids: a list of UIDs)");
        return;
    }
    // One bad entry refuses the whole list; no plan is made for the rest. UIDs are hex text, so a
    // JSON number is refused too. The order is kept, because bulk_plan gives out addresses in it.
    for (const auto& uid : *listed) {
        std::uint64_t value = 0;
        if (!uid.is_string() || parse_uid(uid.get<std::string>(), value) != 0) {
            refuse(response, 400, "uids: " + printable(uid.dump()) + " is not a UID (1 to 16 hex digits)");
            return;
        }
        uids.push_back(value);
    }
    std::vector<HeardDevice> heard;
    std::string listening;
    for (const auto& device : listed_devices(service, listening)) {
        heard.push_back({device.uid, device.address, device.mask, 0, 0});
    }
    const auto own =
        service.settings.own_addresses ? service.settings.own_addresses() : std::vector<HostAddress>{};
    std::string csv;
    // The csv is used only after a 0: on failure it may hold the rows written before the addresses
    // ran out.
    if (bulk_plan(uids, field("from"), field("mask"), field("root_ip"), field("root_mask"), own, heard, csv,
                  error) != 0) {
        refuse(response, 400, error);
        return;
    }
    set_content(response, csv, "text/csv; charset=utf-8");
}

using PageHandler = std::function<void(const WebRequest&, WebResponse&)>;

// Wraps a handler that needs no body, dropping the reader. The pattern must match the whole path,
// so "/" does not catch "/api/devices".
void add_get(PageServer& http, const std::string& pattern, PageHandler handler) {
    http.routes.push_back({"GET", std::regex(pattern),
                           [handler](const WebRequest& request, WebResponse& response, const BodyReader&) {
                               handler(request, response);
                           }});
}

// Unlike add_get it passes the reader on. The guard refuses a POST whose path is not in
// POST_PATHS, so a route added here needs its path there as well.
void add_post(PageServer& http, const std::string& pattern, WebHandler handler) {
    http.routes.push_back({"POST", std::regex(pattern), std::move(handler)});
}

// Has to run before the server's thread starts, as the server reads these fields while it serves.
// The lambdas keep a reference to `service`, which must therefore outlive that thread.
void add_routes(WebService& service) {
    auto& http = service.http;
    http.guard = [&service](const WebRequest& request, WebResponse& response) {
        return guard(service, request, response);
    };
    // Nothing else reads the page's answers: no CORS header, no framing, no referrer.
    http.default_headers = {{"Cache-Control", "no-store"},
                            {"X-Content-Type-Options", "nosniff"},
                            {"X-Frame-Options", "DENY"},
                            {"Referrer-Policy", "no-referrer"},
                            {"Content-Security-Policy",
                             "default-src 'self'; img-src 'self' data: blob:; frame-ancestors 'none'"}};
    http.body_limit = PLAN_UPLOAD_LIMIT;  // each route caps its own body below this
    add_get(http, "/", [&service](const WebRequest&, WebResponse& response) {
        serve_file(service, "index.html", response);
    });
    // The guard lets this one path in without a token, so the file behind it must not contain the
    // token mark: serve_file would fill in the token for whoever asks.
    add_get(http, "/favicon.ico", [&service](const WebRequest&, WebResponse& response) {
        serve_file(service, "favicon.svg", response);
    });
    // Group 1 is the file's name: "/page.css" gives "page.css". Lower-case letters, one dot and a
    // known ending are all it takes, so "/page.min.js" or "/img/icon.svg" matches no part of this
    // route.
    add_get(http, R"(/([a-z]+\.(html|js|css|svg)))",
            [&service](const WebRequest& request, WebResponse& response) {
                serve_file(service, request.matches[1], response);
            });
    add_get(http, "/api/devices", [&service](const WebRequest&, WebResponse& response) {
        send_json(response, 200, devices_json(service));
    });
    // The page takes devipctl's words from here (explanations, meanings), never keeps its own.
    add_get(http, "/api/vocabulary",
            [](const WebRequest&, WebResponse& response) { send_json(response, 200, vocabulary_json()); });
    add_get(http, "/api/changes", [&service](const WebRequest&, WebResponse& response) {
        nlohmann::ordered_json history = record_head("change_history");
        // Taken after the head is built and held until the lambda returns. send_json only fills in
        // `response`, so no network write happens under the lock.
        std::lock_guard<std::mutex> lock(service.mutex);
        history["changes"] = nlohmann::ordered_json(service.changes);
        send_json(response, 200, history);
    });
    add_get(http, "/api/jobs", [&service](const WebRequest&, WebResponse& response) {
        nlohmann::ordered_json list = record_head("job_list");
        list["jobs"] = nlohmann::ordered_json::array();
        // One lock covers both jobs and plans, so the two lists show the same moment. The mutex is
        // not recursive: job_json and plans_json must not take it themselves.
        std::lock_guard<std::mutex> lock(service.mutex);
        for (const auto& [id, job] : service.jobs) {
            list["jobs"].push_back(job_json(job));
        }
        list["plans"] = plans_json(service);
        send_json(response, 200, list);
    });
    // The pattern caps the number at 18 digits. The largest, 999999999999999999, fits in 64 bits,
    // so stoull neither overflows nor meets a non-digit.
    add_get(http, R"(/api/jobs/(\d{1,18}))", [&service](const WebRequest& request, WebResponse& response) {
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
    add_get(http, "/api/devices.csv", [&service](const WebRequest&, WebResponse& response) {
        std::string listening;
        // Makes the browser save the answer as devices.csv instead of showing it.
        set_header(response, "Content-Disposition", "attachment; filename=\"devices.csv\"");
        set_content(response,
                    devices_csv(listed_devices(service, listening), std::chrono::steady_clock::now()),
                    "text/csv; charset=utf-8");
    });
    // The guard lets a GET through on these paths too, so each gets a GET route that says why it
    // is refused. The loop follows POST_PATHS; the POST handlers below do not and are added one by
    // one.
    for (const char* path : POST_PATHS) {
        add_get(http, path, [](const WebRequest&, WebResponse& response) {
            refuse(response, 405, "a change or a plan is sent by POST");
        });
    }
    add_post(http, "/api/check",
             [&service](const WebRequest& request, WebResponse& response, const BodyReader& reader) {
                 handle_check(service, request, response, reader);
             });
    add_post(http, "/api/change",
             [&service](const WebRequest& request, WebResponse& response, const BodyReader& reader) {
                 handle_change(service, request, response, reader);
             });
    // Differs from /api/plan/apply only in the last argument: false stops handle_plan after the
    // dry run.
    add_post(http, "/api/plan/check",
             [&service](const WebRequest& request, WebResponse& response, const BodyReader& reader) {
                 handle_plan(service, request, response, reader, false);
             });
    add_post(http, "/api/plan/bulk",
             [&service](const WebRequest& request, WebResponse& response, const BodyReader& reader) {
                 handle_bulk(service, request, response, reader);
             });
    add_post(http, "/api/plan/apply",
             [&service](const WebRequest& request, WebResponse& response, const BodyReader& reader) {
                 handle_plan(service, request, response, reader, true);
             });
}

}  // namespace

// The names are compared exactly, case included. The pointer is into the constant table, so the
// caller frees nothing and may keep it.
const EmbeddedFile* find_embedded_file(const std::string& name) {
    for (std::size_t i = 0; i < EMBEDDED_FILE_COUNT; ++i) {
        if (name == EMBEDDED_FILES[i].name) {
            return &EMBEDDED_FILES[i];
        }
    }
    return nullptr;
}

int bulk_plan(const std::vector<std::uint64_t>& uids, const std::string& from, const std::string& mask,
              const std::string& root_ip, const std::string& root_mask, const std::vector<HostAddress>& host,
              const std::vector<HeardDevice>& heard, std::string& csv, std::string& error) {
    Ipv4Bytes first{};
    Ipv4Bytes netmask{};
    if (parse_address_and_mask(from, mask, first, netmask, error) != 0) {
        error = "from: " + printable(error);
        return 1;
    }
    // Stays empty without a root_ip, and root_mask is then ignored. The header below tests the
    // same string, so header and rows have the same columns.
    std::string root;
    if (!root_ip.empty()) {
        Ipv4Bytes root_address{};
        Ipv4Bytes root_netmask{};
        if (parse_address_and_mask(root_ip, root_mask, root_address, root_netmask, error) != 0) {
            error = "root_ip: " + printable(error);
            return 1;
        }
        root = "," + format_ipv4(root_address) + "," + format_ipv4(root_netmask);
    }
    // The chosen devices' present addresses do not count as taken, since they are about to give
    // them up: two devices on .5 and .6 can be numbered anew from .5, even in the other order.
    const std::set<std::uint64_t> chosen(uids.begin(), uids.end());
    std::set<std::uint32_t> taken;
    for (const auto& device : heard) {
        if (chosen.count(device.uid) == 0) {
            taken.insert(ipv4_value(device.address));
        }
    }
    for (const auto& address : host) {
        taken.insert(ipv4_value(address.address));
    }
    const std::uint32_t bits = ipv4_value(netmask);
    const std::uint32_t network = ipv4_value(first) & bits;
    const std::uint32_t broadcast = network | ~bits;
    // The header's last character is cut off so that the root columns can still join the line, and
    // the line break is added after them.
    csv = std::string(PLAN_CSV_HEADER, std::strlen(PLAN_CSV_HEADER) - 1) +
          (root.empty() ? "" : ",root_ip,root_mask") + "\n";
    std::uint64_t next = ipv4_value(first);
    std::size_t given = 0;
    for (const std::uint64_t uid : uids) {
        // Stops at the broadcast address even if that is in `taken`, so the test below is enough
        // to tell that the range is used up.
        while (next < broadcast && taken.count(static_cast<std::uint32_t>(next)) != 0) {
            ++next;
        }
        if (next >= broadcast) {
            error = "from " + format_ipv4(first) + " up, " + address_mask_text(first, netmask) +
                    " has room for " + std::to_string(given) + " of the " + std::to_string(uids.size()) +
                    " devices";
            return 1;
        }
        // `next` is below `broadcast` here, so the cast to 32 bits loses nothing. The shifts then
        // split the value with the highest byte first: 0x0A000007 becomes 10.0.0.7.
        const auto value = static_cast<std::uint32_t>(next++);
        const Ipv4Bytes address{static_cast<std::uint8_t>(value >> 24U),
                                static_cast<std::uint8_t>(value >> 16U),
                                static_cast<std::uint8_t>(value >> 8U), static_cast<std::uint8_t>(value)};
        csv += uid_text(uid) + "," + format_ipv4(address) + "," + format_ipv4(netmask) + root + "\n";
        ++given;
    }
    return 0;
}

// Puts the page's four fields and the service's defaults into the words check_change takes.
// Returns 0 with `request`, or 1 with `error` and `request` untouched.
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
    // From here on the values come from the defaults, not from the body: a page cannot turn on
    // force or link-local addresses, or change the windows, by sending extra keys.
    words.interfaces = defaults.interfaces;
    words.window_ms = defaults.window_ms;
    words.verify_ms = defaults.verify_ms;
    words.no_verify = !defaults.verify;
    words.log_path = defaults.log_path;
    words.dry_run = defaults.dry_run;
    words.force = defaults.rules.force;
    words.allow_link_local = defaults.rules.allow_link_local;
    words.json = true;
    // The check works on a copy, which reaches `request` only after it has passed, so a refusal
    // leaves no half-filled change behind.
    ChangeRequest checked = defaults;
    if (check_change(words, host, heard, checked, error) != 0) {
        return 1;
    }
    checked.progress = false;
    request = checked;
    return 0;
}

// Returns 0 with the server's thread running, after which stop_web_service must be called before
// `service` goes: destroying a std::thread that is still joinable ends the program. Returns 1 with
// `problem` when the port cannot be had, and then no thread was started.
int start_web_service(WebService& service, Problem& problem) {
    add_routes(service);
    service.http.request_deadline = service.settings.request_deadline;
    service.http.connection_limit = service.settings.connection_limit;
    // The port really bound, which differs from the setting when that is 0. The guard compares the
    // Host header with it, so it has to be known before the first request is served.
    service.port = service.http.bind(service.settings.host, service.settings.port);
    if (service.port == 0) {
        AdviceFacts facts;
        // The port asked for, since service.port is 0 after the failure and would name nothing in
        // the message.
        facts.port = service.settings.port;
        facts.holders = tcp_port_holders_text(facts.port);
        facts.serve = true;
        problem = {
            "cannot listen on " + service.settings.host + " port " + std::to_string(facts.port) + ": " +
                (facts.holders.empty() ? "it is taken, or not ours to take" : "held by " + facts.holders),
            EXIT_ENVIRONMENT, advice_text(Outcome::local, facts)};
        return 1;
    }
    // At least 1, even when the setting is 0. `lane` must already be set by the caller.
    service.lane->jobs = std::max<std::size_t>(service.settings.workers, 1);
    // Comes last: from here on handlers may run on other threads, so what they read without the
    // mutex has to be in place.
    service.thread = std::thread([&service] { service.http.serve(); });
    return 0;
}

void stop_web_service(WebService& service) {
    stop_jobs(service);
    // Only sets a flag; it is the join that waits until serve has returned, which it does once the
    // connections have ended.
    service.http.stop();
    // False when the start failed or the service was stopped before, so stopping is allowed then
    // too; joining such a thread would throw.
    if (service.thread.joinable()) {
        service.thread.join();
    }
}

}  // namespace devip::ctl
