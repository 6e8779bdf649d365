/*
 * Runs the simulator on the parsed command line; OPTIONS_HELP exits with 0, a refusal with its own
 * code.
 */
#include <iostream>

#include "sim/options.hpp"
#include "sim/simulator.hpp"

int main(int argc, char** argv) {
    devip::sim::SimOptions options;
    const int parsed = devip::sim::parse_options(argc, argv, options, std::cout, std::cerr);
    if (parsed != devip::sim::OPTIONS_OK) {
        return parsed == devip::sim::OPTIONS_HELP ? 0 : parsed;
    }
    return devip::sim::run_simulator(options, std::cout, std::cerr);
}
