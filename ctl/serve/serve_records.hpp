#pragma once

// The records that the page reads: the live table, a job, a check's answer
// and a plan's dry run, each with the "type" and schema head of devipctl's records.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ctl/core/change.hpp"
#include "ctl/serve/serve_http.hpp"

namespace devip::ctl {

// The settings' live table now, and what the listener is doing in `listening`; none without a source.
std::vector<ListedDevice> listed_devices(const WebService& service, std::string& listening);

// GET /api/devices: the table, the devices busy with a job, the listener and what it dropped.
nlohmann::ordered_json devices_json(WebService& service);

// A job's record; its outcome's fields null until it is done.
nlohmann::ordered_json job_json(const Job& job);

// The question the page asks before sending, from a change's dry run
// (heard_change): "Device U (now A/M): set the IP address to B/N?".
std::string confirm_text(const ChangeOutcome& planned);

// POST /api/check's answer from a change's dry run: the change as the engine
// would send it and the question, {"type":"check","ok":true,"change":{"uid",
// "action","address","mask"},"confirm"}.
nlohmann::ordered_json check_json(const ChangeOutcome& planned);

// The plan's rows as the dry run gives them, and the counts; "jobs" empty.
nlohmann::ordered_json plan_json(const std::vector<ChangeOutcome>& rows);

}  // namespace devip::ctl
