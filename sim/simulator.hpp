#pragma once

#include <ostream>

#include "sim/options.hpp"

namespace devip::sim {

// Plays the devices of `options`, writing the event lines to `out`, until
// SIGINT, SIGTERM or the end of --run-ms. Returns 0 after a clean stop, 1 when
// the network cannot be set up or fails; a missing address is also told to `err`.
int run_simulator(const SimOptions& options, std::ostream& out, std::ostream& err);

}  // namespace devip::sim
