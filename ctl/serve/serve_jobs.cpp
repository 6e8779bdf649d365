#include "ctl/serve/serve_jobs.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>

#include "ctl/core/input.hpp"
#include "ctl/core/plan_report.hpp"
#include "ctl/core/report.hpp"
#include "ctl/serve/serve_guard.hpp"
#include "ctl/serve/serve_records.hpp"

namespace devip::ctl {

namespace {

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

}  // namespace

void queue_change(WebService& service, const ChangeRequest& request, WebResponse& response) {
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

void queue_plan(WebService& service, const std::vector<ChangeOutcome>& rows, nlohmann::ordered_json& answer,
                WebResponse& response) {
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
    PlanRun& run = start_plan_run(service, rows);
    for (const auto* row : changes) {
        Job job;
        job.id = service.next_job++;
        job.request.target.by_uid = true;
        job.request.target.uid = row->change.uid;
        job.plan_row = true;
        job.plan = run.id;
        run.jobs.push_back(job.id);
        job.row = *row;
        service.busy.insert(row->change.uid);
        service.queue.push_back(job.id);
        answer["jobs"].push_back(job_json(service.jobs.emplace(job.id, job).first->second));
    }
    service.jobs_changed.notify_all();
    send_json(response, 202, answer);
}

void start_job_workers(WebService& service) {
    for (std::size_t i = 0; i < std::max<std::size_t>(service.settings.workers, 1); ++i) {
        service.workers.emplace_back([&service] { run_job_worker(service); });
    }
}

void stop_job_workers(WebService& service) {
    {
        std::lock_guard<std::mutex> lock(service.mutex);
        service.stopping = true;
        for (const auto id : service.queue) {
            Job& job = service.jobs.at(id);
            ChangeOutcome outcome = job.row;
            if (!job.plan_row) {
                outcome.change = change_of(job.request, job.request.target.uid);
            }
            outcome.outcome = Outcome::stopped;
            finish_job(service, job, outcome, EXIT_INTERRUPTED, "stopped before it started");
        }
        service.queue.clear();
    }
    service.jobs_changed.notify_all();
    for (auto& worker : service.workers) {
        worker.join();
    }
    service.workers.clear();
}

}  // namespace devip::ctl
