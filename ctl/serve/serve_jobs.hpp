#pragma once

// The page's jobs: a change or a plan's rows, each job a change that the
// process's change engine carries out (a plan is one batch, a single change
// one of its own), all of them sharing the service's lane of `workers`
// changes at once. A device with a job not yet ended takes no other. The
// finished ones are kept for a while. Everything of WebService under its
// mutex but the HTTP server is this file's.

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

// Nothing new starts; the jobs not started end stopped, and this waits for
// those under way to finish.
void stop_jobs(WebService& service);

}  // namespace devip::ctl
