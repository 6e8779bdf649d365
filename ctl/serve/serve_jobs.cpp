#include "ctl/serve/serve_jobs.hpp"

#include <memory>
#include <mutex>
#include <string>

#include "ctl/core/advice.hpp"
#include "ctl/core/input.hpp"
#include "ctl/core/plan_report.hpp"
#include "ctl/core/report.hpp"
#include "ctl/serve/serve_guard.hpp"
#include "ctl/serve/serve_records.hpp"

namespace devip::ctl {

namespace {

// Ends a job with its change's outcome: its record kept, the history bounded.
// A plan's row reads as apply gives it, a single change as set-ip does.
void finish_job(WebService& service, Job& job, const ChangeOutcome& outcome, int status) {
    job.state = JobState::done;
    job.row = outcome;
    job.change = job.plan_row ? row_json(outcome, false) : change_json(outcome);
    job.status = status;
    job.text = job.plan_row ? row_outcome_text(outcome) : change_text(outcome);
    job.message = job.said;
    job.time = utc_now_text();
    count_plan_job(service, job);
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

bool busy_with(const WebService& service, std::uint64_t uid) {
    for (const auto& [id, job] : service.jobs) {
        if (job.state != JobState::done && job.request.target.uid == uid) {
            return true;
        }
    }
    return false;
}

std::size_t queued(const WebService& service) {
    std::size_t count = 0;
    for (const auto& [id, job] : service.jobs) {
        count += job.state == JobState::queued ? 1 : 0;
    }
    return count;
}

// Told under the service's mutex, so that the counts arrive in their order
// and none arrives once the service is stopped.
void tell_running(WebService& service, std::size_t running) {
    if (service.settings.running_changed) {
        service.settings.running_changed(running);
    }
}

// One batch of jobs on its way through the engine: the jobs' ids in the
// batch's order, and by UID (a plan names each device once, a single change is alone).
struct JobBatch {
    WebService* service = nullptr;
    std::vector<std::uint64_t> ids;
    std::map<std::uint64_t, std::uint64_t> by_uid;
    bool single = false;
};

// Adds to what was said on the job's way, the job's message once it is done.
void add_said(Job& job, const std::string& text) { job.said += (job.said.empty() ? "" : "; ") + text; }

// What the batch's hooks say (a log line that failed) reaches each of its jobs not yet done.
void say_to_batch(const JobBatch& batch, const std::string& text) {
    WebService& service = *batch.service;
    const std::lock_guard<std::mutex> lock(service.mutex);
    for (const auto id : batch.ids) {
        const auto job = service.jobs.find(id);
        if (job != service.jobs.end() && job->second.state != JobState::done) {
            add_said(job->second, text);
        }
    }
}

void say_to_job(WebService& service, std::uint64_t id, const std::string& text) {
    const std::lock_guard<std::mutex> lock(service.mutex);
    add_said(service.jobs.at(id), text);
}

// As a change starts on the engine's worker: its job runs, and a single
// change finds and checks its target first.
bool start_job(const JobBatch& batch, ChangeOutcome& change) {
    WebService& service = *batch.service;
    const std::uint64_t id = batch.by_uid.at(change.change.uid);
    ChangeRequest request;
    {
        const std::lock_guard<std::mutex> lock(service.mutex);
        Job& job = service.jobs.at(id);
        job.state = JobState::running;
        request = job.request;
        tell_running(service, ++service.running);
    }
    if (!batch.single || !service.settings.prepare) {
        return true;
    }
    const int prepared = service.settings.prepare(
        request, change, [&service, id](const std::string& text) { say_to_job(service, id, text); });
    if (prepared == EXIT_OK) {
        return true;
    }
    const std::lock_guard<std::mutex> lock(service.mutex);
    service.jobs.at(id).prepared = prepared;
    return false;
}

void end_job(const JobBatch& batch, std::size_t index, const ChangeOutcome& ended) {
    WebService& service = *batch.service;
    const std::uint64_t id = batch.ids.at(index);
    ChangeOutcome change = ended;
    advise(change);  // a failure's record says what to do next, as devipctl's do
    std::string port_held;
    const int engine_status =
        change_status(change, [&port_held](const std::string& text) { port_held = text; });
    // All of it under the mutex, the wake-up too: once the mutex is free with
    // every job done, stop_jobs may return and the service go.
    const std::lock_guard<std::mutex> lock(service.mutex);
    Job& job = service.jobs.at(id);
    const bool was_running = job.state == JobState::running;
    if (!port_held.empty()) {
        add_said(job, port_held);
    }
    if (!was_running && change.outcome == Outcome::stopped) {
        add_said(job, "stopped before it started");
    }
    finish_job(service, job, change, job.prepared != EXIT_OK ? job.prepared : engine_status);
    if (was_running) {
        tell_running(service, --service.running);
    }
    service.jobs_changed.notify_all();
}

// Hands the jobs (queued, their records kept) to the engine as one batch.
void submit_jobs(WebService& service, std::vector<ChangeOutcome> changes, std::vector<std::uint64_t> ids,
                 const ChangeRequest& request, bool single) {
    auto batch = std::make_shared<JobBatch>();
    batch->service = &service;
    batch->ids = std::move(ids);
    batch->single = single;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        batch->by_uid[changes[i].change.uid] = batch->ids[i];
    }
    EngineSettings settings = change_engine_settings(request);
    settings.jobs = service.settings.workers;
    settings.lane = service.lane;
    settings.stop = [&service] { return service.stop_jobs.load(); };
    settings.prepare = [batch](ChangeOutcome& change) { return start_job(*batch, change); };
    const EngineHooks hooks =
        service.settings.hooks
            ? service.settings.hooks([batch](const std::string& text) { say_to_batch(*batch, text); })
            : EngineHooks{};
    {
        const std::lock_guard<std::mutex> lock(service.mutex);
        ++service.batches;
    }
    // A job is done before the engine lets go of its batch (an idle worker may
    // still be at the board): stop_jobs waits for this too.
    submit_changes(
        std::move(changes), service.settings.exchange, *service.settings.board, settings, hooks,
        [batch](std::size_t index, const ChangeOutcome& change) { end_job(*batch, index, change); },
        [&service] {
            const std::lock_guard<std::mutex> lock(service.mutex);
            --service.batches;
            service.jobs_changed.notify_all();
        });
}

}  // namespace

void queue_change(WebService& service, const ChangeRequest& request, WebResponse& response) {
    const std::uint64_t uid = request.target.uid;
    nlohmann::ordered_json answer;
    std::uint64_t id = 0;
    {
        const std::lock_guard<std::mutex> lock(service.mutex);
        if (service.stopping) {
            refuse(response, 503, "devipctl serve is stopping; nothing new starts");
            return;
        }
        if (busy_with(service, uid)) {
            refuse(response, 409,
                   "device " + uid_text(uid) + " is busy with another change; try again when it has ended");
            return;
        }
        if (queued(service) >= service.settings.queue_limit) {
            refuse(response, 429,
                   "the queue of " + std::to_string(service.settings.queue_limit) +
                       " changes is full; try again when some have ended");
            return;
        }
        Job job;
        job.id = id = service.next_job++;
        job.request = request;
        answer = job_json(service.jobs.emplace(job.id, job).first->second);
    }
    ChangeOutcome change;
    change.change = change_of(request, uid);
    submit_jobs(service, {change}, {id}, request, true);
    send_json(response, 202, answer);
}

void queue_plan(WebService& service, const std::vector<ChangeOutcome>& rows, nlohmann::ordered_json& answer,
                WebResponse& response) {
    std::vector<ChangeOutcome> changes;
    for (const auto& row : rows) {
        if (row.outcome == Outcome::not_started) {
            changes.push_back(row);
        }
    }
    std::vector<std::uint64_t> ids;
    {
        const std::lock_guard<std::mutex> lock(service.mutex);
        if (service.stopping) {
            refuse(response, 503, "devipctl serve is stopping; nothing new starts");
            return;
        }
        std::string busy;
        for (const auto& row : changes) {
            if (busy_with(service, row.change.uid)) {
                busy += (busy.empty() ? "" : ", ") + uid_text(row.change.uid);
            }
        }
        if (!busy.empty()) {
            refuse(response, 409,
                   "busy with another change: " + busy + "; nothing sent, try again when it has ended");
            return;
        }
        const std::size_t waiting = queued(service);
        if (waiting + changes.size() > service.settings.queue_limit) {
            refuse(response, 429,
                   "the queue of " + std::to_string(service.settings.queue_limit) + " changes has room for " +
                       std::to_string(service.settings.queue_limit - waiting) + ", the plan has " +
                       std::to_string(changes.size()) + "; nothing sent");
            return;
        }
        PlanRun& run = start_plan_run(service, rows);
        for (const auto& row : changes) {
            Job job;
            job.id = service.next_job++;
            job.request.target.by_uid = true;
            job.request.target.uid = row.change.uid;
            job.plan_row = true;
            job.plan = run.id;
            run.jobs.push_back(job.id);
            job.row = row;
            ids.push_back(job.id);
            answer["jobs"].push_back(job_json(service.jobs.emplace(job.id, job).first->second));
        }
    }
    if (!changes.empty()) {
        submit_jobs(service, std::move(changes), std::move(ids), service.settings.change_defaults, false);
    }
    send_json(response, 202, answer);
}

void stop_jobs(WebService& service) {
    std::unique_lock<std::mutex> lock(service.mutex);
    service.stopping = true;
    service.stop_jobs = true;
    // The engine ends the jobs not started as it reaches them, and lets those under way finish.
    service.jobs_changed.wait(lock, [&service] {
        if (service.batches != 0) {
            return false;
        }
        for (const auto& [id, job] : service.jobs) {
            if (job.state != JobState::done) {
                return false;
            }
        }
        return true;
    });
}

}  // namespace devip::ctl
