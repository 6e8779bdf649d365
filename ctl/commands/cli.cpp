#include "ctl/commands/cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <numeric>

#include "common/version.hpp"
#include "ctl/commands/actions.hpp"
#include "ctl/commands/apply.hpp"
#include "ctl/commands/doctor.hpp"
#include "ctl/commands/watch.hpp"
#include "ctl/core/report.hpp"
#include "ctl/core/stop.hpp"
#include "ctl/serve/serve.hpp"
#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

const char* const DESCRIPTION =
    "devipctl: list and configure the devices that announce themselves on port 50002, for scripts.\n"
    "\n"
    "Examples:\n"
    "  devipctl list\n"
    "  devipctl list --json --window 3000 --interface eth1\n"
    "  devipctl list --until 3                      # stop as soon as 3 devices are heard\n"
    "  devipctl set-ip fedcba9876543210 198.18.5.5/16\n"
    "  devipctl set-ip 198.18.0.11 198.18.5.5 255.255.0.0 --json --log changes.jsonl\n"
    "  devipctl set-root-ip fedcba9876543210 198.51.100.200/24\n"
    "  devipctl dhcp fedcba9876543210 on\n"
    "  devipctl dhcp fedcba9876543210 off 198.18.5.5/16\n"
    "  devipctl apply plan.csv --dry-run             # uid,ip,mask[,root_ip,root_mask,dhcp]\n"
    "  devipctl apply plan.csv --jobs 32 --log changes.jsonl\n"
    "  devipctl watch --json | jq -c .              # appeared / changed / vanished\n"
    "  devipctl doctor                              # why does devip find nothing?\n"
    "\n"
    "TARGET is a device UID in hex (as listed) or the device's current address. ADDRESS\n"
    "is A.B.C.D with MASK, or A.B.C.D/PREFIX. A change first listens until the target\n"
    "is heard and sends the order through that interface only (--no-scan: by UID through\n"
    "every interface); a new IP address is then verified in the device's announcements.\n"
    "Data goes to standard output, messages to standard error.\n";

const char* const EXIT_CODES =
    "Exit status:\n"
    "  0  done, and verified where that can be (root IP and DHCP on are not announced)\n"
    "  1  the device refused the order (it answered a non-zero status)\n"
    "  2  bad usage or input; nothing was sent\n"
    "  3  device not found; for list: no device, or fewer than --until\n"
    "  4  local trouble: no IPv4 interface, a port held by another program,\n"
    "     a socket that cannot be bound, a log that cannot be written;\n"
    "     doctor: a check failed\n"
    "  5  the order was confirmed, but the device never announced the new settings\n"
    "  6  no answer: the order was not delivered, or its reply was lost and the\n"
    "     change was not seen in the announcements (retrying may help)\n"
    "  130  stopped by SIGINT or SIGTERM: what was in flight finished, nothing\n"
    "       new started; a second signal aborts at once\n"
    "apply exits with the gravest class among its rows: 4, 1, 6, 5, then 3.";

// The values of the command line before they are checked.
struct Words {
    std::vector<std::string> interfaces;
    std::uint32_t window_ms = LIST_WINDOW_MS;
    std::size_t until = 0;
    bool json = false;
    std::string target;
    std::string state;
    std::string address;
    std::string mask;
    std::uint32_t verify_ms = VERIFY_WINDOW_MS;
    bool no_verify = false;
    std::string log_path;
    bool no_scan = false;
};

void add_listening(CLI::App& command, Words& words, const char* window_help) {
    command.add_option("--window", words.window_ms, window_help)
        ->check(CLI::Range(1U, 600000U))
        ->capture_default_str();
    command.add_option("--interface", words.interfaces, "listen on this interface only; repeatable");
    command.add_flag("--json", words.json, "print one JSON object");
}

void add_change(CLI::App& command, Words& words, bool verifiable) {
    command.add_option("TARGET", words.target, "device UID (hex) or its current IPv4 address")->required();
    add_listening(command, words, "ms to listen for the target before sending");
    command.add_option("--log", words.log_path, "append one JSON line per order sent to this file");
    command.add_flag("--no-scan", words.no_scan,
                     "send by UID through every interface without listening first");
    if (verifiable) {
        auto* window = command.add_option("--verify-ms", words.verify_ms, "ms to wait for the new address")
                           ->check(CLI::Range(1U, 600000U))
                           ->capture_default_str();
        command.add_flag("--no-verify", words.no_verify, "do not wait for the new address")->excludes(window);
    }
}

int refuse(std::ostream& err, const std::string& reason) {
    err << "devipctl: " << reason << "; nothing sent" << std::endl;
    return EXIT_USAGE;
}

// Checks the change's words into `request`. Returns EXIT_OK, or EXIT_USAGE after saying why.
int check_change(const Words& words, ChangeRequest& request, std::ostream& err) {
    std::string error;
    if (parse_target(words.target, request.target, error) != 0) {
        return refuse(err, error);
    }
    if (words.no_scan && !request.target.by_uid) {
        return refuse(err, "--no-scan needs the target's UID, not an address");
    }
    const bool takes_address = request.action != Action::dhcp_on;
    if (!takes_address && !words.address.empty()) {
        return refuse(err, "dhcp on takes no address (\"" + words.address + "\")");
    }
    if (takes_address &&
        parse_address_and_mask(words.address, words.mask, request.address, request.mask, error) != 0) {
        return refuse(err, words.address.empty() ? "dhcp off needs the static ADDRESS [MASK] to use" : error);
    }
    request.verify = !words.no_verify;
    request.verify_ms = words.verify_ms;
    request.window_ms = words.window_ms;
    request.json = words.json;
    request.log_path = words.log_path;
    request.no_scan = words.no_scan;
    request.interfaces = words.interfaces;
    request.progress = platform::is_terminal(stderr);
    return EXIT_OK;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn `a` into `b`.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    // Three rows of the table: a swap looks two rows back.
    std::vector<std::size_t> before(b.size() + 1);
    std::vector<std::size_t> last(b.size() + 1);
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(last.begin(), last.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t substitution = last[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, substitution});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                row[j] = std::min(row[j], before[j - 2] + 1);
            }
        }
        before.swap(last);
        last.swap(row);
    }
    return last[b.size()];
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

// The help to point to after a usage error: the command's own once it was named.
std::string help_command(CLI::App& app) {
    const auto commands = app.get_subcommands();
    return commands.empty() ? "devipctl --help" : "devipctl " + commands.back()->get_name() + " --help";
}

}  // namespace

namespace {

// Passes what is written on to `target`, counting it and, with `keep`, keeping a copy.
class PassingBuffer : public std::streambuf {
public:
    PassingBuffer(std::streambuf* target, std::string* keep) : target_(target), keep_(keep) {}
    std::size_t count() const { return count_; }

protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) {
            return traits_type::not_eof(c);
        }
        ++count_;
        if (keep_ != nullptr) {
            keep_->push_back(static_cast<char>(c));
        }
        return target_->sputc(static_cast<char>(c));
    }
    std::streamsize xsputn(const char* text, std::streamsize size) override {
        count_ += static_cast<std::size_t>(size);
        if (keep_ != nullptr) {
            keep_->append(text, static_cast<std::size_t>(size));
        }
        return target_->sputn(text, size);
    }
    int sync() override { return target_->pubsync(); }

private:
    std::streambuf* target_;
    std::string* keep_;
    std::size_t count_ = 0;
};

// The messages of a run, one per line, without the program's name.
std::string messages_of(const std::string& said) {
    const std::string prefix = "devipctl: ";
    std::string messages;
    std::size_t start = 0;
    while (start < said.size()) {
        std::size_t end = said.find('\n', start);
        end = end == std::string::npos ? said.size() : end;
        std::string line = said.substr(start, end - start);
        if (line.rfind(prefix, 0) == 0) {
            line.erase(0, prefix.size());
        }
        if (!line.empty()) {
            messages += (messages.empty() ? "" : "; ") + line;
        }
        start = end + 1;
    }
    return messages;
}

int run_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace

int run_devipctl(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    // Under --json a failure that printed no record prints one, so a script
    // reading standard output always finds why.
    const bool json =
        std::any_of(argv + 1, argv + argc, [](const char* word) { return std::string(word) == "--json"; });
    std::string said;
    PassingBuffer out_buffer(out.rdbuf(), nullptr);
    PassingBuffer err_buffer(err.rdbuf(), &said);
    std::ostream passed_out(&out_buffer);
    std::ostream passed_err(&err_buffer);
    const int status = run_command_line(argc, argv, passed_out, passed_err);
    if (json && status != EXIT_OK && out_buffer.count() == 0) {
        nlohmann::ordered_json record = record_head("error");
        record["message"] = messages_of(said);
        record["exit_status"] = status;
        out << record.dump() << std::endl;
    }
    return status;
}

namespace {

int run_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{DESCRIPTION, "devipctl"};
    app.footer(EXIT_CODES);
    app.set_version_flag("--version", std::string("devipctl ") + DEVIP_VERSION);
    app.require_subcommand(1);
    Words words;

    auto* list = app.add_subcommand("list", "list the devices heard in the window, merged by UID");
    add_listening(*list, words, "ms to listen");
    list->add_option("--until", words.until, "stop as soon as this many devices are heard")
        ->check(CLI::Range(std::size_t{1}, std::size_t{100000}));

    auto* set_ip = app.add_subcommand("set-ip", "give a device a new IP address and mask");
    add_change(*set_ip, words, true);
    set_ip->add_option("ADDRESS", words.address, "new address, or ADDRESS/PREFIX")->required();
    set_ip->add_option("MASK", words.mask, "new mask (left out with ADDRESS/PREFIX)");

    auto* set_root = app.add_subcommand("set-root-ip", "give a device a new root IP address and mask");
    add_change(*set_root, words, false);
    set_root->add_option("ADDRESS", words.address, "new root address, or ADDRESS/PREFIX")->required();
    set_root->add_option("MASK", words.mask, "new mask (left out with ADDRESS/PREFIX)");

    auto* dhcp = app.add_subcommand("dhcp", "switch a device's DHCP client on, or off with a static address");
    add_change(*dhcp, words, true);
    dhcp->add_option("STATE", words.state, "on, or off")->required()->check(CLI::IsMember({"on", "off"}));
    dhcp->add_option("ADDRESS", words.address, "with off: the static address, or ADDRESS/PREFIX");
    dhcp->add_option("MASK", words.mask, "with off: its mask");

    ServeRequest serve_request;  // the web page (ctl/serve.*), run below once parsed
    auto* serve = add_serve_command(app, serve_request);
    ApplyRequest apply_request;
    auto* apply = app.add_subcommand("apply", "carry out a CSV plan, several devices at once, each verified");
    apply
        ->add_option("PLAN", apply_request.plan_path,
                     "CSV with uid,ip,mask[,root_ip,root_mask,dhcp]; - for stdin")
        ->required();
    apply->add_flag("--dry-run", apply_request.dry_run, "print the plan per row and send nothing");
    apply->add_flag("--force", apply_request.force,
                    "send root IP and DHCP orders even where the address already matches");
    apply->add_option("--jobs", apply_request.jobs, "devices changed at once")
        ->check(CLI::Range(std::size_t{1}, APPLY_MAX_JOBS))
        ->capture_default_str();
    apply->add_flag("--json", apply_request.json, "one JSON line per row, then the summary");
    apply->add_option("--log", apply_request.log_path, "append one JSON line per order sent to this file");
    apply->add_option("--verify-ms", apply_request.verify_ms, "ms to wait for each new address")
        ->check(CLI::Range(1U, 600000U))
        ->capture_default_str();
    apply->add_option("--window", apply_request.window_ms, "ms to listen for the plan's devices")
        ->check(CLI::Range(1U, 600000U))
        ->capture_default_str();
    apply->add_option("--interface", apply_request.interfaces,
                      "listen and send on this interface only; repeatable");

    WatchRequest watch_request;
    auto* watch = app.add_subcommand("watch", "print an event when a device appears, changes or vanishes");
    watch->add_flag("--json", watch_request.json, "one JSON line per event");
    watch->add_option("--interface", watch_request.interfaces, "listen on this interface only; repeatable");
    watch
        ->add_option("--vanish-ms", watch_request.vanish_ms,
                     "ms without an announcement before a device vanishes")
        ->check(CLI::Range(1U, 3600000U))
        ->capture_default_str();
    watch->add_option("--for", watch_request.for_ms, "stop after this many ms (default: until SIGINT)")
        ->check(CLI::Range(1U, 604800000U));

    DoctorRequest doctor_request;
    auto* doctor =
        app.add_subcommand("doctor", "check interfaces, ports and what is heard: PASS, WARN, FAIL");
    doctor->add_flag("--json", doctor_request.json, "one JSON object");
    doctor->add_option("--window", doctor_request.window_ms, "ms to listen")
        ->check(CLI::Range(1U, 600000U))
        ->capture_default_str();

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
            err << "devipctl: " << unknown_command_text(app, word) << std::endl;
            return EXIT_USAGE;
        }
        err << "devipctl: " << error.what() << "\nRun " << help_command(app) << " for the usage."
            << std::endl;
        return EXIT_USAGE;
    }

    const auto run_chosen = [&]() -> int {
        if (serve->parsed()) {
            return run_serve(serve_request, out, err);
        }
        if (apply->parsed()) {
            apply_request.progress = platform::is_terminal(stderr);
            return run_apply(apply_request, std::cin, out, err);
        }
        if (watch->parsed()) {
            return run_watch(watch_request, out, err);
        }
        if (doctor->parsed()) {
            return run_doctor(doctor_request, out, err);
        }
        if (list->parsed()) {
            ListRequest request;
            request.interfaces = words.interfaces;
            request.window_ms = words.window_ms;
            request.until = words.until;
            request.json = words.json;
            request.header = platform::is_terminal(stdout);
            request.progress = platform::is_terminal(stderr);
            return run_list(request, out, err);
        }
        ChangeRequest request;
        if (set_ip->parsed()) {
            request.action = Action::set_ip;
        } else if (set_root->parsed()) {
            request.action = Action::set_root_ip;
        } else {
            request.action = words.state == "on" ? Action::dhcp_on : Action::dhcp_off;
        }
        const int checked = check_change(words, request, err);
        if (checked != EXIT_OK) {
            return checked;
        }
        return run_change(request, out, err);
    };
    // Every command stops the same way (ctl/core/stop.hpp); a stop ends with 130.
    catch_stop_signals();
    const int status = run_chosen();
    release_stop_signals();
    return stop_requested() ? EXIT_INTERRUPTED : status;
}

}  // namespace

}  // namespace devip::ctl
