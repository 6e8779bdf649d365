// The command line of `devipctl watch`; it runs in watch.cpp.

#include <memory>

#include "ctl/commands/subcommands.hpp"
#include "ctl/core/watch.hpp"

namespace devip::ctl {

RunCommand add_watch_command(CLI::App& app) {
    auto request = std::make_shared<WatchRequest>();
    auto* watch = app.add_subcommand("watch", "print an event when a device appears, changes or vanishes");
    watch->add_flag("--json", request->json, "one JSON line per event");
    watch->add_option("--interface", request->interfaces, "listen on this interface only; repeatable");
    watch
        ->add_option("--vanish-ms", request->vanish_ms, "ms without an announcement before a device vanishes")
        ->check(CLI::Range(1U, 3600000U))
        ->capture_default_str();
    watch->add_option("--for", request->for_ms, "stop after this many ms (default: until SIGINT)")
        ->check(CLI::Range(1U, 604800000U));
    watch->add_option("--metrics", request->metrics_path,
                      "keep this Prometheus textfile up to date (written beside it, then renamed)");
    add_table_options(*watch, request->max_devices, &request->forget_ms);
    return [request](std::istream&, std::ostream& out, std::ostream& err) {
        return run_watch(*request, out, err);
    };
}

}  // namespace devip::ctl
