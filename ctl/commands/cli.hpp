#pragma once

#include <iosfwd>

namespace devip::ctl {

// devipctl's command line: parses it, checks every value, runs the command.
// Returns the exit status (see the EXIT_ constants and --help).
int run_devipctl(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace devip::ctl
