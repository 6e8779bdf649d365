#pragma once

// One change carried out: its target found on the board (by UID, or by an
// address that one device alone announces), its address checked against the
// devices heard, then the change engine, as a plan of one row.

#include <iosfwd>
#include <vector>

#include "ctl/core/board.hpp"
#include "ctl/core/change.hpp"
#include "ctl/core/change_check.hpp"
#include "ctl/core/engine.hpp"
#include "ctl/core/listener.hpp"
#include "ctl/core/log_hooks.hpp"

namespace devip::ctl {

// The change that a checked request makes of `device`, its target as heard:
// the settings before, and the interface and route it was heard on (when
// `interfaces` holds that interface). What a dry run ends with.
ChangeOutcome target_change(const ChangeRequest& request, const HeardDevice& device,
                            const std::vector<LocalInterface>& interfaces);

// The dry run of a checked request, named by UID, on the devices heard so
// far, without waiting for its target: target_change when the target is
// among `heard`, else its change with nothing known of it before.
ChangeOutcome heard_change(const ChangeRequest& request, const std::vector<HeardDevice>& heard,
                           const std::vector<LocalInterface>& interfaces);

// Finds the request's target on `board` (waiting up to its window) and
// refuses an address it must not get (check_request_address), sending
// nothing. Returns EXIT_OK with the change to carry out in `change`; or the
// exit status, with its outcome (not_found, stopped, or not_started for a
// refusal), after saying why on `say`.
int prepare_change(const ChangeRequest& request, const std::vector<LocalInterface>& interfaces,
                   DeviceBoard& board, ChangeOutcome& change, const Say& say);

// The engine's settings for one request's change: one at a time, its verification and abort.
EngineSettings change_engine_settings(const ChangeRequest& request);

// The exit status of a change the engine ended; says on `say` which port was held, if one was.
int change_status(const ChangeOutcome& change, const Say& say);

// Finds the request's target on `board` (waiting up to its window), refuses
// an address it must not get (check_request_address: EXIT_USAGE, nothing
// sent) and carries the change out through the engine with `exchange`. Returns the
// exit status, with the outcome in `change`; says on `say` why it ended
// early (not heard, several devices, a stop).
int carry_out_change(const ChangeRequest& request, const std::vector<LocalInterface>& interfaces,
                     DeviceBoard& board, const Exchanger& exchange, const EngineHooks& hooks,
                     ChangeOutcome& change, const Say& say);

// Carries out one change as run_change does (its log, the interfaces, a
// listener, carry_out_change), with the outcome in `change` and messages on
// `err`, printing nothing else. Returns carry_out_change's exit status, or
// that of the log or the interfaces with nothing tried.
int run_change_outcome(const ChangeRequest& request, ChangeOutcome& change, std::ostream& err);

}  // namespace devip::ctl
