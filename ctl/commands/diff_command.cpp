// The command line of `devipctl diff`; the comparison runs in diff.cpp.

#include <memory>

#include "ctl/commands/subcommands.hpp"
#include "ctl/core/diff.hpp"
#include "platform/platform.hpp"

namespace devip::ctl {

RunCommand add_diff_command(CLI::App& app) {
    auto request = std::make_shared<DiffRequest>();
    auto* diff = app.add_subcommand("diff", "compare the devices heard with a CSV plan; nothing is sent");
    diff->add_option("PLAN", request->plan_path, "CSV with uid,ip,mask as apply reads it; - for stdin")
        ->required();
    diff->add_flag("--netbox", request->netbox,
                   "PLAN is a NetBox IP-address export: address, and uid= in the description");
    diff->add_flag("--json", request->json, "one JSON line per device, then the summary");
    diff->add_option("--window", request->window_ms, "ms to listen for the plan's devices")
        ->check(CLI::Range(1U, MAX_WINDOW_MS))
        ->capture_default_str();
    diff->add_option("--interface", request->interfaces, "listen on this interface only; repeatable");
    add_table_options(*diff, request->max_devices, nullptr);
    diff->footer(
        "diff exits 0 when every device matched, 1 when one differs, is missing or unexpected,\n"
        "2 for a plan that cannot be read or is invalid, 4 when it cannot listen.");
    return [request](std::istream& in, std::ostream& out, std::ostream& err) {
        request->progress = platform::is_terminal(stderr);
        return run_diff(*request, in, out, err);
    };
}

}  // namespace devip::ctl
