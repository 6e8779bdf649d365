// The command line of `devipctl apply`; the plan runs in apply.cpp.

#include <memory>

#include "ctl/commands/subcommands.hpp"
#include "ctl/core/apply.hpp"
#include "platform/platform.hpp"

namespace devip::ctl {

// Binds the options to an ApplyRequest and returns the function that runs it. CLI11 writes into
// the bound fields when the command line is parsed, after this function has returned, so the
// request lives in a shared_ptr that the returned lambda keeps alive.
RunCommand add_apply_command(CLI::App& app) {
    auto request = std::make_shared<ApplyRequest>();
    auto* apply = app.add_subcommand("apply", "carry out a CSV plan, several devices at once, each verified");
    apply
        ->add_option("PLAN", request->plan_path, "CSV with uid,ip,mask[,root_ip,root_mask,dhcp]; - for stdin")
        ->required();
    apply->add_flag("--netbox", request->netbox,
                    "PLAN is a NetBox IP-address export: address, and uid= in the description");
    apply->add_flag("--dry-run", request->dry_run, "print the plan per row and send nothing");
    apply->add_flag("--force", request->force,
                    "send root IP and DHCP orders even where the address already matches, and give an "
                    "address that a device outside the plan announces");
    apply->add_flag("--allow-link-local", request->allow_link_local, "allow addresses in 169.254.0.0/16");
    // The default comes from the field's initial value, which capture_default_str puts into the
    // help text; changing it in ApplyRequest is enough. Zero jobs are refused while parsing.
    apply->add_option("--jobs", request->jobs, "devices changed at once")
        ->check(CLI::Range(std::size_t{1}, APPLY_MAX_JOBS))
        ->capture_default_str();
    apply->add_flag("--json", request->json, "one JSON line per row, then the summary");
    apply->add_option("--log", request->log_path, "append one JSON line per order sent to this file");
    apply->add_option("--verify-ms", request->verify_ms, "ms to wait for each new address")
        ->check(CLI::Range(1U, MAX_WINDOW_MS))
        ->capture_default_str();
    apply->add_option("--window", request->window_ms, "ms to listen for the plan's devices")
        ->check(CLI::Range(1U, MAX_WINDOW_MS))
        ->capture_default_str();
    apply->add_option("--interface", request->interfaces,
                      "listen and send on this interface only; repeatable");
    return [request](std::istream& in, std::ostream& out, std::ostream& err) {
        // Progress is written to standard error, so that stream decides: it still shows when
        // standard output goes to a file, and a redirected standard error gets no cursor codes.
        request->progress = platform::is_terminal(stderr);
        return run_apply(*request, in, out, err);
    };
}

}  // namespace devip::ctl
