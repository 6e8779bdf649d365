// The command lines of list and of the three changes (set-ip, set-root-ip,
// dhcp): they share the listening options, and the changes share TARGET and
// the checks of their words. They run through ctl/core (scan, change_check,
// change_run).

#include <iostream>
#include <memory>

#include "ctl/commands/subcommands.hpp"
#include "ctl/core/change_check.hpp"
#include "ctl/core/change_run.hpp"
#include "ctl/core/input.hpp"
#include "ctl/core/report.hpp"
#include "ctl/core/scan.hpp"
#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

// Binds each option to a variable of the caller by reference. CLI11 writes into them during the
// parse, so they must still exist then; both callers pass fields of an object held by a
// shared_ptr.
void add_listening(CLI::App& command, std::vector<std::string>& interfaces, std::uint32_t& window_ms,
                   bool& json, const char* window_help) {
    // The range refuses 0 and anything above MAX_WINDOW_MS during the parse. The default shown in
    // the help is the value window_ms holds at this moment, so it must be set before this call.
    command.add_option("--window", window_ms, window_help)
        ->check(CLI::Range(1U, MAX_WINDOW_MS))
        ->capture_default_str();
    command.add_option("--interface", interfaces, "listen on this interface only; repeatable");
    // The list command looks this flag up by name to exclude it from other formats, so the name
    // must stay the same there and here.
    command.add_flag("--json", json, "print one JSON object");
}

}  // namespace

// Defined outside the unnamed namespaces, so it has external linkage. The limits are held by
// reference, as in add_listening.
void add_table_options(CLI::App& command, std::size_t& max_devices, std::uint32_t* forget_ms) {
    command
        .add_option("--max-devices", max_devices,
                    "devices kept at most; announcements of further UIDs are dropped and counted")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1000000}))
        ->capture_default_str();
    // A null pointer means the command has no such option, which is how list calls it. The upper
    // limit is one day: 24 * 60 * 60 * 1000 = 86400000 ms.
    if (forget_ms != nullptr) {
        command
            .add_option("--forget-ms", *forget_ms, "ms without an announcement before a device is forgotten")
            ->check(CLI::Range(1U, 86400000U))
            ->capture_default_str();
    }
}

namespace {

// CLI11 fills positional words in the order they are added, so TARGET is added here first and
// callers add STATE, ADDRESS and MASK after this call. When verifiable is false, neither verify
// option exists and the fields keep their defaults.
void add_change(CLI::App& command, ChangeWords& words, bool verifiable) {
    command.add_option("TARGET", words.target, "device UID (hex) or its current IPv4 address")->required();
    add_listening(command, words.interfaces, words.window_ms, words.json,
                  "ms to listen for the target before sending");
    command.add_option("--log", words.log_path, "append one JSON line per order sent to this file");
    command.add_flag("--no-scan", words.no_scan,
                     "send by UID through every interface without listening first");
    command.add_flag("--dry-run", words.dry_run,
                     "find the device and check the address, print what would be sent, and send nothing");
    if (verifiable) {
        auto* window = command.add_option("--verify-ms", words.verify_ms, "ms to wait for the new address")
                           ->check(CLI::Range(1U, MAX_WINDOW_MS))
                           ->capture_default_str();
        // Giving both --no-verify and --verify-ms is a parse error. The captured default of
        // --verify-ms does not count as given, so --no-verify alone is accepted.
        command.add_flag("--no-verify", words.no_verify, "do not wait for the new address")->excludes(window);
    }
}

// The flags that let a refused address through; only a device's own IP can be another device's.
void add_address_rules(CLI::App& command, ChangeWords& words, bool own_address) {
    command.add_flag("--allow-link-local", words.allow_link_local, "allow an address in 169.254.0.0/16");
    // For set-root-ip the --force option does not exist, so words.force stays false and a parse
    // with that word fails.
    if (own_address) {
        command.add_flag("--force", words.force, "give an address that another device announces");
    }
}

// dhcp's STATE: on or off, a near miss named ("did you mean off?").
CLI::Validator dhcp_state_check() {
    // In a CLI11 validator an empty return accepts the word, and other text becomes the error
    // message. The comparison is exact, so "ON" is refused.
    return CLI::Validator(
        [](std::string& state) -> std::string {
            static const std::vector<std::string> states = {"on", "off"};
            if (state == "on" || state == "off") {
                return {};
            }
            const std::string nearest = nearest_word(state, states, 2);
            // The typed word goes through printable before it is quoted back. When nearest_word
            // finds nothing, the message ends after "is not on or off".
            return "\"" + printable(state) + "\" is not on or off" +
                   (nearest.empty() ? "" : "; did you mean " + nearest + "?");
        },
        "on|off");
}

// ADDRESS and MASK after TARGET (and after dhcp's STATE).
void add_address(CLI::App& command, ChangeWords& words, bool required, const char* address_help,
                 const char* mask_help) {
    // ADDRESS is optional for dhcp because "on" takes none. The parser does not tie it to STATE,
    // so "dhcp TARGET off" without an address passes the parse and reaches check_change.
    command.add_option("ADDRESS", words.address, address_help)->required(required);
    command.add_option("MASK", words.mask, mask_help);
}

// Carries out one change and reports it on `out`. Returns an EXIT_ status.
int run_change(const ChangeRequest& request, std::ostream& out, std::ostream& err) {
    // The report goes to `out` and messages go to `err`, so `out` can be piped on its own.
    ChangeOutcome change;
    const int status = run_change_outcome(request, change, err);
    // A dry run that succeeds prints the plan, since it has no orders to report. One that failed
    // takes the other branch, where it normally prints nothing because its reason is already on
    // `err`.
    if (request.dry_run && status == EXIT_OK) {
        out << (request.json ? json_text(change_plan_json(change)) : change_plan_text(change)) << std::endl;
    } else if (!change.orders.empty() || change.outcome == Outcome::done || change.log_failed) {
        // A change that ended before any order leaves `out` empty, unless its outcome is done or
        // its log failed.
        out << (request.json ? json_text(change_json(change)) : change_text(change)) << std::endl;
    }
    if (!change.advice.empty()) {
        message(err, change.advice);
    }
    // A stop takes precedence over every status, even EXIT_OK, but only after the report is out,
    // so orders already sent are still shown.
    return stop_asked(request.stop) ? EXIT_INTERRUPTED : status;
}

// Checks a change's words and carries it out. Returns an EXIT_ status.
int run_checked_change(const ChangeWords& words, Action action, std::ostream& out, std::ostream& err) {
    // The action must be set before check_change, which expects it in the request. A refused word
    // ends here, before an interface is opened or an order sent.
    ChangeRequest request;
    request.action = action;
    const int checked = check_change(words, request, err);
    if (checked != EXIT_OK) {
        return checked;
    }
    // Progress lines are wanted only when a person may be watching standard error; redirected to a
    // file, they are left out.
    request.progress = platform::is_terminal(stderr);
    return run_change(request, out, err);
}

// set-ip or set-root-ip: TARGET ADDRESS [MASK] for one action; only a new IP address can be verified.
RunCommand add_address_change(CLI::App& app, const char* name, const char* description, Action action,
                              const char* address_help) {
    // The options hold references into *words, and the returned function shares its ownership. The
    // caller must therefore keep that function until the parse is over; otherwise the options
    // would write into freed memory.
    auto words = std::make_shared<ChangeWords>();
    auto* command = app.add_subcommand(name, description);
    // The same test is used twice: set-ip gets both the verify options and --force, and
    // set-root-ip gets neither.
    add_change(*command, *words, action == Action::set_ip);
    add_address_rules(*command, *words, action == Action::set_ip);
    add_address(*command, *words, true, address_help, "new mask (left out with ADDRESS/PREFIX)");
    // The words are read only when this function runs, after the parse has filled them. At
    // registration they still hold their defaults.
    return [words, action](std::istream&, std::ostream& out, std::ostream& err) {
        return run_checked_change(*words, action, out, err);
    };
}

}  // namespace

// The request is shared between the options and the returned function for the same reason as in
// add_address_change.
RunCommand add_list_command(CLI::App& app) {
    auto request = std::make_shared<ListRequest>();
    auto* list = app.add_subcommand("list", "list the devices heard in the window, merged by UID");
    add_listening(*list, request->interfaces, request->window_ms, request->json, "ms to listen");
    // The range starts at 1, so 0 cannot be typed; it remains the default that means listening for
    // the whole window.
    list->add_option("--until", request->until, "stop as soon as this many devices are heard")
        ->check(CLI::Range(std::size_t{1}, std::size_t{100000}));
    // CLI11's get_option throws for an unknown name, so add_listening must have added --json
    // before this line.
    list->add_flag("--csv", request->csv, "print the plan that apply reads: uid,ip,mask")
        ->excludes(list->get_option("--json"));
    // This looks up --csv as well, so it has to come after that flag. With these exclusions at
    // most one of the three formats can be chosen.
    list->add_flag("--netbox", request->netbox,
                   "print NetBox's IP-address import: address,status,description")
        ->excludes(list->get_option("--json"))
        ->excludes(list->get_option("--csv"));
    add_table_options(*list, request->max_devices, nullptr);
    return [request](std::istream&, std::ostream& out, std::ostream& err) {
        // The terminal checks are made when the command runs. Piped output gets no header line, so
        // a script reads only device lines.
        request->header = platform::is_terminal(stdout);
        request->progress = platform::is_terminal(stderr);
        return run_list(*request, out, err);
    };
}

RunCommand add_set_ip_command(CLI::App& app) {
    return add_address_change(app, "set-ip", "give a device a new IP address and mask", Action::set_ip,
                              "new address, or ADDRESS/PREFIX");
}

RunCommand add_set_root_ip_command(CLI::App& app) {
    return add_address_change(app, "set-root-ip", "give a device a new root IP address and mask",
                              Action::set_root_ip, "new root address, or ADDRESS/PREFIX");
}

RunCommand add_dhcp_command(CLI::App& app) {
    auto words = std::make_shared<ChangeWords>();
    auto* dhcp = app.add_subcommand("dhcp", "switch a device's DHCP client on, or off with a static address");
    // TARGET comes from this call, STATE and then the address words follow, giving "dhcp TARGET
    // off ADDRESS MASK". Moving these calls would change the order of the words on the command
    // line.
    add_change(*dhcp, *words, true);
    add_address_rules(*dhcp, *words, true);
    dhcp->add_option("STATE", words->state, "on, or off")->required()->check(dhcp_state_check());
    add_address(*dhcp, *words, false, "with off: the static address, or ADDRESS/PREFIX",
                "with off: its mask");
    return [words](std::istream&, std::ostream& out, std::ostream& err) {
        // Anything other than "on" means off here. That holds because STATE is required and its
        // validator lets only the two words through.
        return run_checked_change(*words, words->state == "on" ? Action::dhcp_on : Action::dhcp_off, out,
                                  err);
    };
}

}  // namespace devip::ctl
