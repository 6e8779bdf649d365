#pragma once

#include <string>

namespace devip {

// Writes "devip: ", `what`, ": ", `reason` and a line end to standard error in
// one piece, so that the lines of threads that fail at once never interleave.
void report_error(const std::string& what, const std::string& reason);

// Writes `line` and a line end to standard error in one piece.
void write_error_line(std::string line);

}  // namespace devip
