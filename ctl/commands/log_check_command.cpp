// `devipctl log-check FILE`: the orders of a --log file whose outcome is unknown.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>

#include "ctl/commands/subcommands.hpp"
#include "ctl/core/log_check.hpp"
#include "ctl/core/report.hpp"
#include "ctl/core/scan.hpp"

namespace devip::ctl {

namespace {

struct LogCheckRequest {
    std::string path;
    bool json = false;
};

int run_log_check(const LogCheckRequest& request, std::ostream& out, std::ostream& err) {
    std::ifstream file(request.path, std::ios::binary);
    if (!file) {
        return fail(err, {"cannot read " + request.path + ": " + std::strerror(errno), EXIT_USAGE});
    }
    LogCheck check;
    std::string error;
    if (check_order_log(file, check, error) != 0) {
        return fail(err, {request.path + ": " + error, EXIT_USAGE});
    }
    for (const std::size_t line : check.cut) {
        message(err, request.path + ": " + cut_text(line));
    }
    if (request.json) {
        out << json_text(log_check_json(request.path, check)) << std::endl;
    } else {
        for (const auto& order : check.unsettled) {
            out << unsettled_text(order) << '\n';
        }
        out << std::flush;
    }
    message(err, request.path + ": " + std::to_string(check.sent) + " order(s) sent, " +
                     std::to_string(check.done) + " done, " + std::to_string(check.unsettled.size()) +
                     " with the outcome unknown");
    return check.unsettled.empty() ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

RunCommand add_log_check_command(CLI::App& app) {
    auto request = std::make_shared<LogCheckRequest>();
    auto* command = app.add_subcommand(
        "log-check", "list the orders of a --log file sent without an outcome (exit 1 if any)");
    command->add_option("FILE", request->path, "the --log file")->required();
    command->add_flag("--json", request->json, "one JSON object");
    return [request](std::istream&, std::ostream& out, std::ostream& err) {
        return run_log_check(*request, out, err);
    };
}

}  // namespace devip::ctl
