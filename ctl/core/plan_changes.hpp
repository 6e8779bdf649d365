#pragma once

// A plan as changes: its text checked as a whole before anything is heard,
// then each row against the devices heard, as the change engine takes it.
// apply, the page and Python all turn their plans into changes here.

#include <string>
#include <vector>

#include "ctl/core/change.hpp"
#include "ctl/core/conflicts.hpp"
#include "ctl/core/listener.hpp"
#include "ctl/core/plan.hpp"

namespace devip::ctl {

enum class PlanCheck { ok, too_many_rows, invalid, refused };

// Checks a plan's text as a whole before anything is heard: parse_plan, the
// PLAN_MAX_ROWS cap, then the addresses of each row that could be read
// against this PC's `host` ones. Returns ok with `rows`; or what failed first
// (invalid before refused) with every error of both in `errors`, in line
// order, and in `rows` those that could be read.
PlanCheck check_plan(const std::string& text, const AddressRules& rules, const std::vector<HostAddress>& host,
                     std::vector<PlanRow>& rows, std::vector<PlanError>& errors);

// What a failed check found, as counted: "error(s)", "address(es) refused".
const char* plan_check_words(PlanCheck check);

// The errors counted by kind: "2 error(s), 1 address(es) refused, 1 address(es) taken".
std::string plan_problems_words(const std::vector<PlanError>& errors);

// The plan's rows against the devices heard: each row's change with its
// verdict (not_started for a change; unchanged rows that send root IP or DHCP
// too, with `rules.force`). Returns 0 with `rows`, or 1 with every address
// that a device outside the plan holds in `errors`.
int plan_row_changes(const std::vector<PlanRow>& plan_rows, const Hearing& hearing,
                     const std::vector<LocalInterface>& interfaces, const AddressRules& rules,
                     std::vector<ChangeOutcome>& rows, std::vector<PlanError>& errors);

// A plan row's change as the engine takes it, with what the scan found.
ChangeOutcome row_change(const RowPlan& plan, const std::vector<LocalInterface>& interfaces);

}  // namespace devip::ctl
