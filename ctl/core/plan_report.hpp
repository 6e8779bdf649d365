#pragma once

// The records of a plan: each row's line and its JSON (plan_row), before
// anything is sent (the dry run) and after, and the counts at the end.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "ctl/core/change.hpp"
#include "ctl/core/report.hpp"

namespace devip::ctl {

// Where an apply's time went: the first scan, the exchanges added up over
// every order, and the whole run.
struct ApplyTiming {
    std::uint32_t scan_ms = 0;
    std::uint64_t exchange_ms = 0;
    std::uint32_t elapsed_ms = 0;
};

// Whether a change sends what announcements do not show: the root IP or DHCP.
bool sends_unannounced(const Change& change);

// A row's facts for its line and its record; `dry_run` gives the plan instead of the result.
Description describe_row(const ChangeOutcome& row, bool dry_run);

// A row's line before anything is sent (--dry-run): "line 4 uid: change A/M -> B/N ... on eth1".
std::string row_plan_text(const ChangeOutcome& row);

// A row's result line: "line 4 uid: applied A/M -> B/N, verified in 0.4 s".
std::string row_outcome_text(const ChangeOutcome& row);

// A row's record (type plan_row); `dry_run` gives the plan instead of the result.
nlohmann::ordered_json row_json(const ChangeOutcome& row, bool dry_run);

// "applied 61, unchanged 2, failed 1, not found 0", the failures by class and
// the rows not started when there are any.
std::string tally_text(const OutcomeTally& tally);

// The last line of apply --json: the count of each state and of each outcome.
nlohmann::ordered_json summary_json(const OutcomeTally& tally, bool interrupted, const ApplyTiming& timing);

// The last line of apply --dry-run --json: the count of each plan.
nlohmann::ordered_json plan_summary_json(const OutcomeTally& tally);

// A dry run's counts in words: "change 2, unchanged 1, not found 0".
std::string plan_tally_text(const OutcomeTally& tally);

}  // namespace devip::ctl
