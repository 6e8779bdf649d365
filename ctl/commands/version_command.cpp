// `devipctl version`: the version, and with --json the whole vocabulary
// (ctl/core/vocabulary.hpp) that other languages take theirs from.

#include <memory>
#include <ostream>

#include "ctl/commands/subcommands.hpp"
#include "ctl/core/report.hpp"
#include "ctl/core/vocabulary.hpp"

namespace devip::ctl {

RunCommand add_version_command(CLI::App& app) {
    auto json = std::make_shared<bool>(false);
    auto* version = app.add_subcommand("version",
                                       "print the version; with --json also the exit statuses, "
                                       "outcome and conflict words, plan columns and defaults");
    version->add_flag("--json", *json, "one JSON record with all of them");
    return [json](std::istream&, std::ostream& out, std::ostream&) {
        if (*json) {
            out << json_text(vocabulary_json()) << std::endl;
        } else {
            out << "devipctl " << devip_version() << std::endl;
        }
        return EXIT_OK;
    };
}

}  // namespace devip::ctl
