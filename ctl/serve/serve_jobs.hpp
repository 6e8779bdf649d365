#pragma once

// The page's scheduler: changes and a plan's rows queued as jobs, a few
// workers (WebSettings::workers) that carry them out through the settings'
// `change` and `apply_row`, side by side for different devices and never two
// at once for one device (WebService::busy), the finished ones kept for a
// while. Everything of WebService under its mutex but the HTTP server is
// this file's.

#include <nlohmann/json.hpp>
#include <vector>

#include "ctl/core/change.hpp"
#include "ctl/core/change_check.hpp"
#include "ctl/serve/serve_http.hpp"

namespace devip::ctl {

// Queues one change as a job: 202 with the job's record, or 503 while
// stopping, 409 when its device is busy, 429 when the queue is full.
void queue_change(WebService& service, const ChangeRequest& request, WebResponse& response);

// Queues each row of a plan that is to change as a job, the plan whole or
// not at all: 202 with `answer` and its "jobs", or 503, 409 (naming the busy
// devices), 429.
void queue_plan(WebService& service, const std::vector<ChangeOutcome>& rows, nlohmann::ordered_json& answer,
                WebResponse& response);

// Starts the settings' workers (one at least).
void start_job_workers(WebService& service);

// Ends the queued jobs as not started, lets the running ones finish and waits for every worker.
void stop_job_workers(WebService& service);

}  // namespace devip::ctl
