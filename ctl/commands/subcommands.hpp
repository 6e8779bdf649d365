#pragma once

// How a subcommand joins devipctl's command line. Each adds itself to the
// top-level app (its name, description and options, bound to a request of its
// own) and hands back what runs it; the table in cli.cpp names them all.
// Where they live: ctl/commands/<name>_command.cpp; list and the three
// changes share action_commands.cpp.

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>

namespace devip::ctl {

// Runs a parsed subcommand with the request its options filled. Returns an EXIT_ status.
using RunCommand = std::function<int(std::istream& in, std::ostream& out, std::ostream& err)>;

// Each adds its subcommand to `app` and returns what runs it once parsed.
RunCommand add_list_command(CLI::App& app);
RunCommand add_set_ip_command(CLI::App& app);
RunCommand add_set_root_ip_command(CLI::App& app);
RunCommand add_dhcp_command(CLI::App& app);
RunCommand add_serve_command(CLI::App& app);
RunCommand add_apply_command(CLI::App& app);
RunCommand add_diff_command(CLI::App& app);
RunCommand add_watch_command(CLI::App& app);
RunCommand add_keep_command(CLI::App& app);
RunCommand add_doctor_command(CLI::App& app);
RunCommand add_log_check_command(CLI::App& app);
RunCommand add_version_command(CLI::App& app);

// --max-devices, and --forget-ms unless `forget_ms` is null (a command that listens for one window).
void add_table_options(CLI::App& command, std::size_t& max_devices, std::uint32_t* forget_ms);

}  // namespace devip::ctl
