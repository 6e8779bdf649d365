#pragma once

// Stop, one way for every command. The first SIGINT or SIGTERM asks for a
// stop and says at once on standard error what is still running, which then
// finishes; nothing new starts. A second signal aborts: the default action is
// restored and the signal raised again. On Windows, closing the console
// window asks for a stop too (platform::catch_console_close).

#include <functional>

namespace devip::ctl {

// A stop of one run, for a caller that is not the process (a library's
// caller with its own Ctrl-C): empty means the process's stop_requested.
using StopCheck = std::function<bool()>;

// Installs the handler for SIGINT and SIGTERM (and a closed console) and clears the request.
void catch_stop_signals();

// Puts the default actions back.
void release_stop_signals();

// True once a stop was asked for (a signal, or request_stop).
bool stop_requested();

// `stop()` when it is set, else stop_requested().
bool stop_asked(const StopCheck& stop);

// Asks for a stop as a signal would, without the message (tests, a run that must end).
void request_stop();

// SIGHUP, where there is one, asks a command that runs until stopped to read
// its input again (keep's plan); it stops nothing. Installs its handler.
void catch_reload_signal();

// True once after each SIGHUP (the request is cleared as it is read).
bool reload_requested();

// The number of changes in flight that the first signal names; -1 (the
// start) names none: "stopping; Ctrl-C again to abort".
void set_in_flight(int count);

}  // namespace devip::ctl
