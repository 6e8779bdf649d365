#include "ctl/commands/cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <functional>
#include <iostream>
#include <utility>

#include "ctl/commands/subcommands.hpp"
#include "ctl/core/capture.hpp"
#include "ctl/core/input.hpp"
#include "ctl/core/report.hpp"
#include "ctl/core/scan.hpp"
#include "ctl/core/stop.hpp"
#include "ctl/core/vocabulary.hpp"

namespace devip::ctl {

namespace {

constexpr std::size_t HELP_WIDTH = 80;

const char* const DESCRIPTION =
    "devipctl: list and configure the devices that announce themselves on port 50002, for scripts.\n"
    "\n"
    "Examples:\n"
    "  devipctl list\n"
    "  devipctl list --json --window 3000 --interface eth1\n"
    "  devipctl list --until 3                      # stop as soon as 3 devices are heard\n"
    "  devipctl list --csv > plan.csv               # the plan apply reads; unchanged, it sends nothing\n"
    "  devipctl set-ip fedcba9876543210 198.18.5.5/16\n"
    "  devipctl set-ip 198.18.0.11 198.18.5.5 255.255.0.0 --json --log changes.jsonl\n"
    "  devipctl set-root-ip fedcba9876543210 198.51.100.200/24\n"
    "  devipctl dhcp fedcba9876543210 on\n"
    "  devipctl dhcp fedcba9876543210 off 198.18.5.5/16\n"
    "  devipctl apply plan.csv --dry-run             # uid,ip,mask[,root_ip,root_mask,dhcp]\n"
    "  devipctl apply plan.csv --jobs 32 --log changes.jsonl\n"
    "  devipctl watch --json | jq -c .              # appeared / changed / vanished\n"
    "  devipctl watch --metrics /var/lib/node_exporter/devip.prom   # for Prometheus\n"
    "  devipctl diff plan.csv                       # the fleet against its plan; exit 1 when it differs\n"
    "  devipctl keep plan.csv --log changes.jsonl   # put back devices that drift from the plan\n"
    "  devipctl doctor                              # why does devip find nothing?\n"
    "  devipctl log-check changes.jsonl             # orders sent whose outcome is unknown\n"
    "  devipctl version --json                      # exit statuses, outcome words, defaults\n"
    "\n"
    "TARGET is a device UID in hex (as listed) or the device's current address. ADDRESS\n"
    "is A.B.C.D with MASK, or A.B.C.D/PREFIX. A change first listens until the target\n"
    "is heard and sends the order through that interface only (--no-scan: by UID through\n"
    "every interface); a new IP address is then verified in the device's announcements.\n"
    "Never given to a device: 127/8, 0/8, 224/4, 240/4, 255.255.255.255, 169.254/16\n"
    "(--allow-link-local), and as its own IP this PC's addresses or another device's (--force).\n"
    "Data goes to standard output, messages to standard error.\n";

// After the exit statuses of every command, those of log-check, which reads no device.
const char* const LOG_CHECK_STATUSES =
    "log-check exits 1 when an order's outcome is unknown, 2 when the file cannot\n"
    "be read or a line is not a --log line.";

// Every subcommand, in the order --help and the unknown-command hint list them;
// a parsed command line runs the one of its row whose name was parsed. A new
// subcommand: ctl/commands/<name>_command.cpp with add_<name>_command (declared
// in subcommands.hpp) adding it under the name of its row here. Its man page
// entry, bash completion and docs/devipctl.md section go with it.
struct Subcommand {
    const char* name;
    RunCommand (*add)(CLI::App& app);
};

const Subcommand SUBCOMMANDS[] = {
    {"list", add_list_command},
    {"set-ip", add_set_ip_command},
    {"set-root-ip", add_set_root_ip_command},
    {"dhcp", add_dhcp_command},
    {"serve", add_serve_command},
    {"apply", add_apply_command},
    {"diff", add_diff_command},
    {"watch", add_watch_command},
    {"keep", add_keep_command},
    {"doctor", add_doctor_command},
    {"log-check", add_log_check_command},
    {"version", add_version_command},
};

// The commands that send or receive on the device ports: each takes --pcap.
const char* const WIRE_COMMANDS[] = {"list", "set-ip", "set-root-ip", "dhcp",  "apply",
                                     "diff", "watch",  "keep",        "doctor"};

// The options that name a file the command reads or writes, which its capture must not replace.
const char* const FILE_OPTIONS[] = {"PLAN", "--log", "--metrics"};

// The files that the parsed command reads or writes, by FILE_OPTIONS.
std::vector<RunFile> files_of_run(CLI::App& app) {
    std::vector<RunFile> files;
    for (CLI::App* command : app.get_subcommands()) {
        for (const char* name : FILE_OPTIONS) {
            const CLI::Option* option = command->get_option_no_throw(name);
            if (option != nullptr && option->count() > 0 && option->as<std::string>() != "-") {
                files.push_back({name, option->as<std::string>()});
            }
        }
    }
    return files;
}

// Runs `run` with the process's capture open on `path` (none when `path` is
// empty), which must not replace any of `run_files`. Returns its status;
// EXIT_USAGE or EXIT_ENVIRONMENT, after saying why, when the capture cannot
// be had (nothing runs) or lost records.
int run_captured(const std::string& path, const std::vector<RunFile>& run_files, std::ostream& err,
                 const std::function<int()>& run) {
    if (path.empty()) {
        return run();
    }
    if (path == "-") {
        // libpcap would take it for standard output, where the command's own data goes.
        return fail(err, {"--pcap needs a file name, not \"-\"; nothing sent", EXIT_USAGE});
    }
    Capture capture;
    std::string error;
    const int opened = open_capture(capture, path, run_files, error);
    if (opened != CAPTURE_OK) {
        return fail(err, {error + (opened == CAPTURE_UNAVAILABLE ? "" : "; nothing sent"),
                          opened == CAPTURE_CANNOT_OPEN ? EXIT_ENVIRONMENT : EXIT_USAGE});
    }
    set_process_capture(&capture);
    int status = run();
    set_process_capture(nullptr);
    close_capture(capture);
    if (capture.failed) {
        status = status == EXIT_OK ? EXIT_ENVIRONMENT : status;
        fail(err, {"the capture " + path + " is incomplete: writing failed after " +
                       std::to_string(capture.written) + " datagram(s)",
                   status});
    }
    return status;
}

// The word in the place of a command that names none, e.g. "lst"; empty when
// there is none or a command was found. Top-level options take no values, so
// the first word that is no option stands where the command belongs.
std::string unknown_command(CLI::App& app, int argc, const char* const* argv) {
    if (!app.get_subcommands().empty()) {
        return {};
    }
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (!word.empty() && word[0] != '-') {
            const bool known =
                !app.get_subcommands([&word](CLI::App* command) { return command->get_name() == word; })
                     .empty();
            return known ? std::string() : word;
        }
    }
    return {};
}

// Names the command nearest to `word` when at most a third of it is mistyped,
// otherwise lists them all.
std::string unknown_command_text(CLI::App& app, const std::string& word) {
    std::string nearest;
    std::size_t nearest_distance = 0;
    std::string names;
    for (const auto* command : app.get_subcommands([](CLI::App*) { return true; })) {
        const std::string& name = command->get_name();
        const std::size_t distance = edit_distance(word, name);
        if (nearest.empty() || distance < nearest_distance) {
            nearest = name;
            nearest_distance = distance;
        }
        names += (names.empty() ? "" : ", ") + name;
    }
    std::string text = "unknown command \"" + word + "\"; ";
    if (!nearest.empty() && 3 * nearest_distance <= std::max(word.size(), nearest.size())) {
        return text + "did you mean " + nearest + "?";
    }
    return text + "the commands are " + names;
}

// "unknown option --jsn; did you mean --json?" for the first word that looks
// like an option and is none of the named command's (or the program's) long
// options, naming the nearest when at most a third of it is mistyped; empty
// when every option is known.
std::string unknown_option_text(CLI::App& app, int argc, const char* const* argv) {
    const auto commands = app.get_subcommands();
    std::vector<std::string> names;
    for (CLI::App* command : {&app, commands.empty() ? &app : commands.back()}) {
        for (const CLI::Option* option : command->get_options()) {
            for (const auto& name : option->get_lnames()) {
                names.push_back("--" + name);
            }
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            break;
        }
        const std::string word = arg.substr(0, arg.find('='));
        if (word.rfind("--", 0) != 0 || word.size() <= 2 ||
            std::find(names.begin(), names.end(), word) != names.end()) {
            continue;
        }
        const std::string nearest =
            nearest_word(word, names, std::max<std::size_t>(1, (word.size() - 2) / 3));
        return "unknown option " + word + (nearest.empty() ? "" : "; did you mean " + nearest + "?");
    }
    return {};
}

// The help to point to after a usage error: the command's own once it was named.
std::string help_command(CLI::App& app) {
    const auto commands = app.get_subcommands();
    return commands.empty() ? "devipctl --help" : "devipctl " + commands.back()->get_name() + " --help";
}

}  // namespace

namespace {

// Passes what is written on to `target`, counting it.
class CountingBuffer : public std::streambuf {
public:
    explicit CountingBuffer(std::streambuf* target) : target_(target) {}
    std::size_t count() const { return count_; }

protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) {
            return traits_type::not_eof(c);
        }
        ++count_;
        return target_->sputc(static_cast<char>(c));
    }
    std::streamsize xsputn(const char* text, std::streamsize size) override {
        count_ += static_cast<std::size_t>(size);
        return target_->sputn(text, size);
    }
    int sync() override { return target_->pubsync(); }

private:
    std::streambuf* target_;
    std::size_t count_ = 0;
};

int run_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace

int run_devipctl(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    // Under --json a failure that printed no record prints one, so a script
    // reading standard output always finds why.
    const bool json =
        std::any_of(argv + 1, argv + argc, [](const char* word) { return std::string(word) == "--json"; });
    CountingBuffer out_buffer(out.rdbuf());
    std::ostream counted_out(&out_buffer);
    ProblemStream problems(err.rdbuf());
    const int status = run_command_line(argc, argv, counted_out, problems);
    if (json && status != EXIT_OK && out_buffer.count() == 0) {
        for (const Problem& problem : problems.problems) {
            out << json_text(problem_json(problem)) << '\n';
        }
        // Every way of failing keeps its problem; should one be missed, the status's own meaning.
        if (problems.problems.empty()) {
            const auto* entry =
                std::find_if(std::begin(EXIT_STATUSES), std::end(EXIT_STATUSES),
                             [status](const ExitStatusEntry& each) { return each.status == status; });
            out << json_text(problem_json({entry == std::end(EXIT_STATUSES)
                                               ? "exit status " + std::to_string(status)
                                               : std::string(entry->meaning),
                                           status}))
                << '\n';
        }
        out << std::flush;
    }
    return status;
}

namespace {

int run_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{DESCRIPTION, "devipctl"};
    app.footer(exit_statuses_text(HELP_WIDTH) + LOG_CHECK_STATUSES);
    app.set_version_flag("--version", std::string("devipctl ") + devip_version());
    app.require_subcommand(1);
    // Each subcommand as added, with what runs it. A row whose name is not the
    // one its function added throws here, on every run, --help included.
    std::vector<std::pair<CLI::App*, RunCommand>> commands;
    for (const auto& subcommand : SUBCOMMANDS) {
        RunCommand run = subcommand.add(app);
        commands.emplace_back(app.get_subcommand(subcommand.name), std::move(run));
    }
    std::string pcap_path;
    for (const char* name : WIRE_COMMANDS) {
        app.get_subcommand(name)->add_option("--pcap", pcap_path,
                                             "write every datagram sent and received to this pcap file");
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return EXIT_OK;
    } catch (const CLI::CallForVersion&) {
        out << app.version() << std::endl;
        return EXIT_OK;
    } catch (const CLI::ParseError& error) {
        const std::string word = unknown_command(app, argc, argv);
        if (!word.empty()) {
            return fail(err, {unknown_command_text(app, word), EXIT_USAGE});
        }
        const std::string option = unknown_option_text(app, argc, argv);
        const Problem problem{option.empty() ? error.what() : option, EXIT_USAGE,
                              "Run " + help_command(app) + " for the usage."};
        err << "devipctl: " << printable(problem.message) << "\n" << problem.advice << std::endl;
        keep_problem(err, problem);
        return EXIT_USAGE;
    }

    const auto run_chosen = [&]() -> int {
        for (const auto& [command, run] : commands) {
            if (command->parsed()) {
                return run(std::cin, out, err);
            }
        }
        return EXIT_USAGE;  // require_subcommand(1) leaves no parse without one
    };
    // Every command stops the same way (ctl/core/stop.hpp); a stop ends with 130.
    catch_stop_signals();
    const int status = run_captured(pcap_path, files_of_run(app), err, run_chosen);
    release_stop_signals();
    return stop_requested() ? EXIT_INTERRUPTED : status;
}

}  // namespace

}  // namespace devip::ctl
