#pragma once

// `devipctl keep PLAN`: runs until stopped and puts back each device of the
// plan that announces settings other than its row's, through the change
// engine with apply's checks (an address taken or unsafe is refused, never
// forced). Devices that match, and devices outside the plan, are never sent
// anything. A device is tried at most once per back-off, which doubles on
// each failure, so that one that refuses is not hammered.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ctl/core/change.hpp"
#include "ctl/core/listener.hpp"
#include "ctl/core/plan.hpp"
#include "ctl/core/stop.hpp"
#include "ctl/core/vocabulary.hpp"

namespace devip::ctl {

constexpr std::uint32_t KEEP_BACKOFF_MS = 60000;   // the first wait after a try
constexpr std::uint32_t KEEP_BACKOFF_FACTOR = 60;  // the longest wait: this many first waits (1 h)

struct KeepRequest {
    std::string plan_path;
    bool dry_run = false;
    bool allow_link_local = false;
    bool json = false;
    std::string log_path;
    std::uint32_t verify_ms = VERIFY_WINDOW_MS;
    std::uint32_t backoff_ms = KEEP_BACKOFF_MS;
    std::uint32_t for_ms = 0;  // 0: until SIGINT or SIGTERM
    std::size_t jobs = APPLY_JOBS;
    std::vector<std::string> interfaces;
    StopCheck stop;  // empty: the process's stop signals
};

// When each device tried may be tried again. A try waits `first_ms` before
// the next one; each failure in a row doubles the wait, up to `most_ms`.
struct KeepBackoff {
    struct Try {
        std::uint64_t next_ms = 0;  // not tried again before this
        std::uint32_t wait_ms = 0;  // the wait after its next try
    };
    std::map<std::uint64_t, Try> tries;
    std::uint32_t first_ms = KEEP_BACKOFF_MS;
    std::uint32_t most_ms = KEEP_BACKOFF_MS * KEEP_BACKOFF_FACTOR;
};

// The rows whose device announces other settings than the row's and whose
// back-off has passed at `now_ms`, in the plan's order. Rows not heard, and
// rows that match, are never due.
std::vector<RowPlan> keep_due(const std::vector<PlanRow>& rows, const Hearing& hearing,
                              const KeepBackoff& backoff, std::uint64_t now_ms);

// Records a try of `uid` that ended at `now_ms`, well or not. Returns the
// ms until it may be tried again.
std::uint32_t keep_tried(KeepBackoff& backoff, std::uint64_t uid, bool ok, std::uint64_t now_ms);

enum class KeepKind { started, reloaded, reload_failed, would_put_back, put_back, blocked, stopped };

// One thing keep did or found; the fields that do not apply stay empty.
struct KeepEvent {
    KeepKind kind = KeepKind::started;
    bool has_device = false;     // would_put_back, put_back, blocked
    ChangeOutcome change{};      // the row's change: target, the settings heard, and for put_back its outcome
    std::uint32_t retry_ms = 0;  // with a device: the wait before its next try
    std::string reason{};        // blocked: the check that refused; reload_failed: the plan's errors
    std::size_t rows = 0;        // started, reloaded: the plan's rows
};

// An event's JSON line: event, time, uid, ip, mask, before, outcome, retry_ms, reason, rows.
nlohmann::ordered_json keep_json(const KeepEvent& event, const std::string& time);

// An event in one line: "TIME put_back UID A/M -> B/N on eth1: done; next try after 60.0 s".
std::string keep_text(const KeepEvent& event, const std::string& time);

// Keeps the plan applied until --for ends or a stop signal. Returns
// EXIT_INTERRUPTED after a stop, EXIT_OK after --for, EXIT_USAGE for a plan
// refused at the start, EXIT_ENVIRONMENT for an unusable interface, port or log.
int run_keep(const KeepRequest& request, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace devip::ctl
