#pragma once

// SIGINT and SIGTERM as a request to stop, for the commands that run long
// (apply, watch): the handler only sets a flag, which their loops read.

namespace devip::ctl {

// Installs the handler for SIGINT and SIGTERM and clears the flag.
void catch_stop_signals();

// True once SIGINT or SIGTERM arrived after catch_stop_signals.
bool stop_requested();

// Sets the flag as a signal would (for tests, and for a run that must end).
void request_stop();

}  // namespace devip::ctl
