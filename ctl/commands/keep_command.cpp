// The command line of `devipctl keep`; it runs in keep.cpp.

#include <memory>

#include "ctl/commands/subcommands.hpp"
#include "ctl/core/keep.hpp"

namespace devip::ctl {

RunCommand add_keep_command(CLI::App& app) {
    auto request = std::make_shared<KeepRequest>();
    auto* keep =
        app.add_subcommand("keep", "keep a CSV plan applied: put back each device that drifts from it");
    keep->add_option("PLAN", request->plan_path,
                     "CSV with uid,ip,mask[,root_ip,root_mask,dhcp], read again on SIGHUP")
        ->required();
    keep->add_flag("--dry-run", request->dry_run, "say what would be put back and send nothing");
    keep->add_flag("--allow-link-local", request->allow_link_local, "allow addresses in 169.254.0.0/16");
    keep->add_flag("--json", request->json, "one JSON line per event");
    keep->add_option("--log", request->log_path,
                     "append one JSON line per order sent to this file (optional; without it only the events "
                     "tell what was sent)");
    keep->add_option("--verify-ms", request->verify_ms, "ms to wait for each new address")
        ->check(CLI::Range(1U, MAX_WINDOW_MS))
        ->capture_default_str();
    keep->add_option("--backoff-ms", request->backoff_ms,
                     "ms before a device is tried again; doubles on each failure, up to 60 times this")
        ->check(CLI::Range(100U, KEEP_BACKOFF_MS))
        ->capture_default_str();
    keep->add_option("--jobs", request->jobs, "devices changed at once")
        ->check(CLI::Range(std::size_t{1}, APPLY_MAX_JOBS))
        ->capture_default_str();
    keep->add_option("--for", request->for_ms, "stop after this many ms (default: until SIGINT)")
        ->check(CLI::Range(1U, 604800000U));
    keep->add_option("--interface", request->interfaces,
                     "listen and send on this interface only; repeatable");
    return [request](std::istream& in, std::ostream& out, std::ostream& err) {
        return run_keep(*request, in, out, err);
    };
}

}  // namespace devip::ctl
