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

// Whether a device unheard for `heard_ms_ago` is stale: past STALE_PERIODS
// of its announcement period `period_ms` (STALE_UNKNOWN_MS when 0), never
// before STALE_MIN_MS.
bool device_stale(std::uint32_t period_ms, std::int64_t heard_ms_ago);

// How long ago in words: "just now", "23 s ago", "4 min ago".
std::string heard_ago_text(std::int64_t ms);

// The problems among `devices` (the conflicts of severity problem), one entry
// per address shared or per device: {"conflict","uids":[...],"text"}, e.g.
// "2 devices share 198.18.40.5".
nlohmann::ordered_json problems_json(const std::vector<ListedDevice>& devices);

// How long the page tells of a forgetting whose devices are not heard again.
constexpr auto FORGETTING_TOLD = std::chrono::minutes(1);
// Devices silent since the same moment may be forgotten a sweep apart (the
// board sweeps each second): forgettings this close to the one told join it.
constexpr auto FORGETTING_JOINED = std::chrono::seconds(3);

// How many devices of the latest forgetting the page still tells of, from
// the board's count of devices forgotten so far (`total`) and the table
// `listed` now: the ones forgotten since the last poll (none at the first,
// which only counts) and, within FORGETTING_JOINED, since the one told, less
// those heard again; 0 once FORGETTING_TOLD has passed since a poll first saw it. Only the devices listed
// before can be known heard again. Keeps what it needs in `note`.
std::uint64_t forgotten_to_tell(Forgetting& note, std::uint64_t total,
                                const std::vector<ListedDevice>& listed,
                                std::chrono::steady_clock::time_point now);

// GET /api/devices: the table (each device stale or not), the problems, the
// devices busy with a job, the listener, what it dropped and what it forgot
// (so far, and in words the latest forgetting: forgotten_to_tell).
nlohmann::ordered_json devices_json(WebService& service);

// A job's record; its outcome's fields null until it is done.
nlohmann::ordered_json job_json(const Job& job);

// Starts the record of an applied plan from its dry run's `rows`; the caller
// adds its jobs. Keeps the newest PLAN_HISTORY_LIMIT. Under the service's mutex.
PlanRun& start_plan_run(WebService& service, const std::vector<ChangeOutcome>& rows);

// Counts a finished plan row's job into its plan's run, if still kept. Under the service's mutex.
void count_plan_job(WebService& service, const Job& job);

// The applied plans' progress, oldest first: {"plan","jobs","finished",
// "in_flight","progress" ("17/24 done, 4 in flight"),"ended","tally" (as
// apply's summary),"tally_text","failed_lines"}. Under the service's mutex.
nlohmann::ordered_json plans_json(const WebService& service);

// The parts of the question the page asks before sending: the action, the
// device's settings before (when it is listed), the settings after (none for
// DHCP on) and what the change does in words ("set the IP address to B/N").
struct ConfirmParts {
    Action action = Action::set_ip;
    bool before_known = false;
    Ipv4Bytes before_address{};
    Ipv4Bytes before_mask{};
    bool has_after = false;
    Ipv4Bytes after_address{};
    Ipv4Bytes after_mask{};
    std::string words;
};

// A change's dry run (heard_change) as the question's parts.
ConfirmParts confirm_parts(const ChangeOutcome& planned);

// The question from its parts: "Device U (now A/M): set the IP address to B/N?".
std::string confirm_text(const ChangeOutcome& planned);

// POST /api/check's answer from a change's dry run: the change as the engine
// would send it, the question, and its parts, {"type":"check","ok":true,
// "change":{"uid","action","address","mask"},"confirm","confirm_parts":{"uid",
// "action","before","after","words"}}.
nlohmann::ordered_json check_json(const ChangeOutcome& planned);

// The plan's rows as the dry run gives them, and the counts as numbers and
// in words (summary_text); "jobs" empty.
nlohmann::ordered_json plan_json(const std::vector<ChangeOutcome>& rows);

}  // namespace devip::ctl
