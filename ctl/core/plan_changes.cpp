#include "ctl/core/plan_changes.hpp"

#include <algorithm>
#include <utility>

#include "ctl/core/plan_report.hpp"

namespace devip::ctl {

PlanCheck check_plan(const std::string& text, const AddressRules& rules, const std::vector<HostAddress>& host,
                     std::vector<PlanRow>& rows, std::vector<PlanError>& errors) {
    rows.clear();
    errors.clear();
    const int parsed = parse_plan(text, rows, errors);
    if (rows.size() + errors.size() > PLAN_MAX_ROWS) {
        return PlanCheck::too_many_rows;
    }
    // The rows that could be read are checked too, so that one run shows every error.
    std::vector<PlanError> refused;
    check_plan_addresses(rows, rules, host, refused);
    errors.insert(errors.end(), refused.begin(), refused.end());
    std::stable_sort(errors.begin(), errors.end(),
                     [](const PlanError& a, const PlanError& b) { return a.line < b.line; });
    return parsed != 0 ? PlanCheck::invalid : refused.empty() ? PlanCheck::ok : PlanCheck::refused;
}

std::string plan_problems_words(const std::vector<PlanError>& errors) {
    const std::pair<PlanProblem, const char*> kinds[] = {{PlanProblem::syntax, "error(s)"},
                                                         {PlanProblem::refused, "address(es) refused"},
                                                         {PlanProblem::taken, "address(es) taken"}};
    std::string words;
    for (const auto& [problem, name] : kinds) {
        const auto count =
            std::count_if(errors.begin(), errors.end(),
                          [problem = problem](const PlanError& each) { return each.problem == problem; });
        if (count != 0) {
            words += (words.empty() ? "" : ", ") + std::to_string(count) + " " + name;
        }
    }
    return words;
}

const char* plan_check_words(PlanCheck check) {
    switch (check) {
        case PlanCheck::invalid:
            return "error(s)";
        case PlanCheck::refused:
            return "address(es) refused";
        case PlanCheck::too_many_rows:
            return "too many rows";
        case PlanCheck::ok:
            break;
    }
    return "";
}

int plan_row_changes(const std::vector<PlanRow>& plan_rows, const Hearing& hearing,
                     const std::vector<LocalInterface>& interfaces, const AddressRules& rules,
                     std::vector<ChangeOutcome>& rows, std::vector<PlanError>& errors) {
    const std::vector<RowPlan> plans = diff_plan(plan_rows, hearing);
    rows.clear();
    int refused = check_plan_against_heard(plans, hearing, rules, errors);
    // A UID that two announcers claim names no one device: which would take the order?
    for (const auto& plan : plans) {
        if (const std::string words = plan.verdict == RowVerdict::not_found
                                          ? std::string()
                                          : duplicate_uid_words(plan.device, interfaces);
            !words.empty()) {
            errors.push_back(
                {plan.row.line, "uid: " + words + "; name one with --interface", PlanProblem::taken});
            refused = 1;
        }
    }
    if (refused != 0) {
        std::stable_sort(errors.begin(), errors.end(),
                         [](const PlanError& a, const PlanError& b) { return a.line < b.line; });
        return 1;
    }
    for (const auto& plan : plans) {
        rows.push_back(row_change(plan, interfaces));
        if (rules.force && rows.back().outcome == Outcome::unchanged &&
            sends_unannounced(rows.back().change)) {
            rows.back().outcome = Outcome::not_started;
        }
    }
    return 0;
}

ChangeOutcome row_change(const RowPlan& plan, const std::vector<LocalInterface>& interfaces) {
    ChangeOutcome row;
    const PlanRow& wanted = plan.row;
    row.change.line = wanted.line;
    row.change.uid = wanted.uid;
    row.change.has_address = wanted.has_address;
    row.change.address = wanted.address;
    row.change.mask = wanted.mask;
    row.change.dhcp = wanted.dhcp;
    row.change.has_root = wanted.has_root;
    row.change.root_address = wanted.root_address;
    row.change.root_mask = wanted.root_mask;
    switch (plan.verdict) {
        case RowVerdict::not_found:
            row.outcome = Outcome::not_found;
            return row;
        case RowVerdict::unchanged:
            row.outcome = Outcome::unchanged;
            break;
        case RowVerdict::change:
            row.outcome = Outcome::not_started;
            break;
    }
    row.before_known = true;
    row.before_address = plan.device.address;
    row.before_mask = plan.device.mask;
    if (plan.device.interface < interfaces.size()) {
        row.interface = interfaces[plan.device.interface].name;
        row.local_ip = interfaces[plan.device.interface].address;
    }
    return row;
}

}  // namespace devip::ctl
