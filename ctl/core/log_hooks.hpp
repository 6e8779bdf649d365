#pragma once

// The --log file's part in a run of the change engine: every order's
// "sending" line before it goes out and its "done" line after, for every
// front end that logs (set-ip, dhcp, apply, the page).

#include <functional>
#include <string>

#include "ctl/core/engine.hpp"
#include "ctl/core/order_log.hpp"

namespace devip::ctl {

// Where a change's messages go: a line each, without "devipctl: ".
using Say = std::function<void(const std::string& text)>;

// Hooks that append each order's "sending" and "done" lines to `log`, saying on
// `say` when one cannot be written.
EngineHooks order_log_hooks(OrderLog& log, const Say& say);

}  // namespace devip::ctl
