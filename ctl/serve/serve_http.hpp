#pragma once

// The web page's server: one page and a small JSON API on 127.0.0.1, behind
// a token. Changes are jobs: checked with devipctl's own check (check_change),
// then handed to the process's change engine, up to `workers` at once
// across every job, side by side for different devices and never two at
// once for one device.
// serve_http.cpp has the routes and their handlers, serve_guard.* the request
// guard and the reading of bodies, serve_records.* the records, and
// serve_jobs.* the jobs and how they go to the engine.
//
//   GET  /?token=T            the page (index.html, app.js, style.css: ?token=T too)
//   GET  /api/devices         {"devices":[...],"busy":[uid...],"listening":"...","problems":[...],
//                              "forgotten","forgotten_text"}   header X-Devip-Token: T
//                             (each device with its "stale" and "conflicts")
//   GET  /api/changes         {"changes":[job...]}: this session's finished jobs, oldest first (bounded)
//   GET  /api/jobs            {"jobs":[job...],"plans":[...]}: the jobs queued, running and kept, by id,
//                             and the applied plans' progress and tally
//   GET  /api/devices.csv     the list in apply's plan format, with the columns apply ignores
//   POST /api/check           {"uid","action","address","mask"} -> 200 the change, its question | 400
//   POST /api/change          the same -> 202 {"job":ID} | 400 | 409 busy | 429 queue full
//   POST /api/plan/check      a CSV plan (text/csv) -> 200 {"rows","summary"} | 400 {"error","errors"}
//   POST /api/plan/apply      the same plan -> 202 with "jobs", one per row to change | 400 | 409 | 429
//   POST /api/plan/bulk       {"uids","from","mask","root_ip","root_mask"} -> 200 text/csv | 400
//   GET  /favicon.ico         the icon, without the token (a browser asks for it unbidden)
//
// A page's path without its token, or with a wrong one, is 403 with a short
// HTML page that says which address to open (never the token itself); the
// API's 403 says, in "restarted", what a page open from an earlier run shows.
//
// A change's body is application/json (a charset of UTF-8 allowed) of at most
// BODY_LIMIT bytes, by Content-Length or chunked: 415, 413, 411 otherwise; a
// plan's is text/csv of at most PLAN_UPLOAD_LIMIT bytes. A request with a
// header that must be single given twice is 400.
//   GET  /api/jobs/ID         {"job","uid","state":"queued|running|done","change":{...}|null,
//                              "status","text","message","time"}: the last four null until done

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ctl/core/change_check.hpp"
#include "ctl/core/change_run.hpp"
#include "ctl/core/conflicts.hpp"
#include "ctl/core/engine.hpp"
#include "ctl/core/listener.hpp"
#include "ctl/core/plan_changes.hpp"
#include "ctl/core/report.hpp"
#include "ctl/serve/serve.hpp"
#include "ctl/serve/serve_connection.hpp"

namespace devip::ctl {

constexpr const char* TOKEN_HEADER = "X-Devip-Token";
constexpr std::size_t TOKEN_BYTES = 16;
constexpr std::size_t BODY_LIMIT = 4096;  // a change's JSON is a few dozen bytes
// A plan from the page: far more rows than one PC's LANs hold, far less than apply takes from a file.
constexpr std::size_t PLAN_UPLOAD_LIMIT = 1U << 20U;
constexpr std::size_t JOB_QUEUE_LIMIT = 256;  // room for a plan of a whole line of devices
// Jobs advancing at once in the engine, across every job: as many as apply's
// largest usual --jobs. Verifications hold none, and the exchanges share the
// process's one hub, so a plan from the page runs as fast as apply.
constexpr std::size_t JOB_WORKERS = 64;
constexpr std::size_t HISTORY_LIMIT = 256;  // changes and finished jobs kept for the page

// Finds a change's target and checks it, sending nothing, on the engine's
// worker as the job starts: prepare_change on the process's board in
// serve.cpp, a fake in tests. Returns EXIT_OK with the change to carry out,
// or the exit status with its outcome, saying why on `say`.
using PrepareFunction = std::function<int(const ChangeRequest&, ChangeOutcome& change, const Say& say)>;

// One device of the live table.
struct ListedDevice {
    std::uint64_t uid = 0;
    Ipv4Bytes address{};
    Ipv4Bytes mask{};
    std::string interface;
    std::chrono::steady_clock::time_point last_heard;
    std::vector<Conflict> conflicts;  // among the listed devices and this PC's addresses
    std::uint32_t period_ms = 0;      // its announcement period as heard; 0 when heard once only
};

// The live table and what the listener is doing, read on every poll.
using DeviceSource = std::function<std::vector<ListedDevice>(std::string& listening)>;

struct WebSettings {
    std::string host = "127.0.0.1";   // never another address; tests keep it too
    std::uint16_t port = SERVE_PORT;  // 0: a free port, chosen by the system
    std::string token;
    ChangeRequest change_defaults;  // interfaces, scan and verify windows
    PrepareFunction prepare;
    // The engine's side of a job: the orders' way out (the process's hub), the
    // board that verifications wait on, and each job's hooks (the log) given
    // where its failures are said. Fakes in tests.
    Exchanger exchange;
    DeviceBoard* board = nullptr;
    std::function<EngineHooks(const Say& say)> hooks;
    DeviceSource devices;
    std::function<std::uint64_t()> dropped;    // announcements the full table refused; none when unset
    std::function<std::uint64_t()> forgotten;  // devices forgotten after forget_ms; none when unset
    std::uint32_t forget_ms = 0;
    std::size_t workers = JOB_WORKERS;
    std::size_t queue_limit = JOB_QUEUE_LIMIT;
    std::size_t history_limit = HISTORY_LIMIT;
    // A request arrives whole within this, counted from when its connection is ready for it.
    std::chrono::milliseconds request_deadline = REQUEST_DEADLINE;
    std::size_t connection_limit = CONNECTION_LIMIT;
    // The changes under way, when that changes; called with the service's
    // mutex held, so it must not call into the service.
    std::function<void(std::size_t running)> running_changed;
    std::function<std::vector<HostAddress>()> own_addresses;  // this PC's addresses; none when unset
    // What a plan is compared with: the devices heard (apply's Hearing) and
    // the interfaces their `interface` numbers index.
    std::function<Hearing()> hearing;
    std::vector<LocalInterface> interfaces;
};

// A finished job is done whatever its outcome: its status says how it ended.
enum class JobState { queued, running, done };

struct Job {
    std::uint64_t id = 0;
    ChangeRequest request;  // for a plan's row: its target's UID only
    bool plan_row = false;
    std::uint64_t plan = 0;  // the applied plan it is a row of; 0 for a single change
    ChangeOutcome row;       // a plan's row, as plan_row_changes made it
    JobState state = JobState::queued;
    int prepared = EXIT_OK;  // a single change's prepare, when it ended the change
    std::string said;        // said on the way, until done
    // When done: the change's record, the exit status devipctl would give,
    // the change in devipctl's words, the messages on the way and the time.
    nlohmann::ordered_json change;
    int status = 0;
    std::string text;
    std::string message;
    std::string time;
};

// An applied plan, for its progress and its tally: the rows it sends as jobs,
// and every row's outcome so far (the rows not sent counted from the dry run).
struct PlanRun {
    std::uint64_t id = 0;
    std::vector<std::uint64_t> jobs;
    std::size_t finished = 0;  // jobs ended
    OutcomeTally tally;
    std::vector<std::size_t> failed_lines;  // plan lines whose job ended with a non-zero status
};
constexpr std::size_t PLAN_HISTORY_LIMIT = 16;  // applied plans whose progress is kept

// The latest forgetting that the page tells of (serve_records' forgotten_to_tell).
struct Forgetting {
    bool counted = false;                      // the board's count read once
    std::uint64_t total = 0;                   // the board's count as last read
    std::uint64_t missing = 0;                 // devices of it not heard again; 0: nothing to tell
    std::chrono::steady_clock::time_point at;  // when a poll first saw it
    std::set<std::uint64_t> uids;              // the missing ones that the table listed before it
    std::set<std::uint64_t> listed;            // the table as last polled
};

// The server and what its handlers and workers share. Fields under `mutex`.
struct WebService {
    WebSettings settings;
    std::uint16_t port = 0;  // the bound port, once started
    PageServer http;
    std::thread thread;
    // Every job's batch shares it: `workers` at once across them.
    std::shared_ptr<EngineLane> lane = std::make_shared<EngineLane>();
    std::atomic<bool> stop_jobs{false};  // asked by the engine without our mutex

    std::mutex mutex;
    std::condition_variable jobs_changed;
    std::map<std::uint64_t, Job> jobs;           // by id; finished ones bounded by history_limit
    std::deque<nlohmann::ordered_json> changes;  // this session's finished jobs, oldest first
    std::uint64_t next_job = 1;
    std::map<std::uint64_t, PlanRun> plans;  // by id, the newest PLAN_HISTORY_LIMIT
    std::uint64_t next_plan = 1;
    std::size_t running = 0;
    std::size_t batches = 0;  // submitted to the engine and not yet let go of by it
    bool stopping = false;
    Forgetting forgetting;
};

// A token of TOKEN_BYTES from std::random_device, in hex.
std::string make_token();

// The token kept in the file at `path`: read when the file holds one, made
// and written when it is new or empty. The file must be a regular file of
// this user's that no one else may read (platform::open_private_file).
// Returns 0 with `token`, or 1 with `error` naming the file and why.
int token_from_file(const std::string& path, std::string& token, std::string& error);

// Binds settings.host:settings.port (alone: a second server on the port
// fails) and serves on a thread of its own. Returns 0, or 1 with `problem`
// saying why nothing was bound (naming the port's holders when they can be
// seen) and what to do (--port), exit status EXIT_ENVIRONMENT.
int start_web_service(WebService& service, Problem& problem);

// Ends the queued jobs stopped, lets the running ones finish, then stops
// serving and waits for its thread.
void stop_web_service(WebService& service);

// The live table as CSV in the plan format: uid,ip,mask with its header, and
// the columns apply ignores (interface, last_heard in seconds, conflicts
// separated by spaces). `now` is the time last_heard counts back from.
std::string devices_csv(const std::vector<ListedDevice>& devices, std::chrono::steady_clock::time_point now);

// A plan that gives the devices `uids`, in that order, addresses from `from`
// up within its subnet (`mask`), passing over the network address and the
// addresses that this PC (`host`) or a device not among them (`heard`)
// holds; with `root_ip` not empty, each row sets that root IP too. The
// texts as a change's (A/P, or A with a mask). Returns 0 with `csv` (apply's
// plan format), or 1 with `error`.
int bulk_plan(const std::vector<std::uint64_t>& uids, const std::string& from, const std::string& mask,
              const std::string& root_ip, const std::string& root_mask, const std::vector<HostAddress>& host,
              const std::vector<HeardDevice>& heard, std::string& csv, std::string& error);

// A change asked for by the page: its JSON body's fields as a change's words,
// checked by check_change on top of the service's `defaults` against this
// PC's `host` addresses and the devices `heard`. Returns 0 with `request`, or
// 1 with `error`.
int parse_web_change(const nlohmann::json& body, const ChangeRequest& defaults,
                     const std::vector<HostAddress>& host, const std::vector<HeardDevice>& heard,
                     ChangeRequest& request, std::string& error);

}  // namespace devip::ctl
