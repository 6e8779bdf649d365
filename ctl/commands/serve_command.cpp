#include <memory>

#include "ctl/commands/subcommands.hpp"
#include "ctl/core/scan.hpp"
#include "ctl/serve/serve.hpp"

namespace devip::ctl {

RunCommand add_serve_command(CLI::App& app) {
    auto request = std::make_shared<ServeRequest>();
    auto* serve =
        app.add_subcommand("serve", "the live list and changes as a web page on 127.0.0.1, behind a token");
    serve->add_option("--port", request->port, "TCP port on 127.0.0.1; 0: a free one, chosen by the system")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    serve->add_flag("--open", request->open, "start the desktop's browser on the page");
    serve->add_option("--interface", request->interfaces, "listen on this interface only; repeatable");
    serve->add_option("--window", request->window_ms, "ms a change listens for its device before sending")
        ->check(CLI::Range(1U, 600000U))
        ->capture_default_str();
    serve->add_option("--verify-ms", request->verify_ms, "ms to wait for a new address to be announced")
        ->check(CLI::Range(1U, 600000U))
        ->capture_default_str();
    serve->add_option("--token-file", request->token_file,
                      "keep the page's token in this file (made 0600 when missing), so that the address "
                      "stays the same across restarts");
    serve->add_option("--log", request->log_path, "append one JSON line per order sent to this file");
    add_table_options(*serve, request->max_devices, &request->forget_ms);
    return [request](std::istream&, std::ostream& out, std::ostream& err) {
        return run_serve(*request, out, err);
    };
}

}  // namespace devip::ctl
