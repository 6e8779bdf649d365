// The command line of `devipctl doctor`; its checks run in doctor.cpp.

#include <memory>

#include "ctl/commands/subcommands.hpp"
#include "ctl/core/doctor.hpp"

namespace devip::ctl {

RunCommand add_doctor_command(CLI::App& app) {
    auto request = std::make_shared<DoctorRequest>();
    auto* doctor =
        app.add_subcommand("doctor", "check interfaces, ports and what is heard: PASS, WARN, FAIL");
    doctor->add_flag("--json", request->json, "one JSON object");
    doctor->add_option("--window", request->window_ms, "ms to listen")
        ->check(CLI::Range(1U, MAX_WINDOW_MS))
        ->capture_default_str();
    return [request](std::istream&, std::ostream& out, std::ostream& err) {
        return run_doctor(*request, out, err);
    };
}

}  // namespace devip::ctl
