#pragma once

// Faults that the simulator puts on the frames it relays: drop, send twice,
// flip one bit, each with its own probability, drawn from one seeded
// generator so that a run can be repeated; and the stop point, which withholds
// the frames a device would send after a given one.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "sim/options.hpp"

namespace devip::sim {

enum class FrameDirection { sent, received };

struct FaultPlan {
    double drop = 0.0;
    double duplicate = 0.0;
    double corrupt = 0.0;
    FaultDirection direction = FaultDirection::both;
    std::mt19937_64 random;
};

constexpr std::size_t NO_BIT = static_cast<std::size_t>(-1);

struct FaultChoice {
    bool drop = false;
    bool duplicate = false;
    std::size_t corrupt_bit = NO_BIT;  // bit index into the datagram, or NO_BIT
};

// The plan of `options`, its generator seeded with `options.seed`.
FaultPlan make_fault_plan(const SimOptions& options);

// Draws the faults of one datagram of `bytes` bytes travelling in `direction`.
// Draws only for faults that are enabled for that direction, so that frames
// without faults do not move the sequence on.
FaultChoice choose_faults(FaultPlan& plan, FrameDirection direction, std::size_t bytes);

// True when a device must not send a frame of `type` under the stop point `stop`.
bool withheld_by_stop(StopAfter stop, std::uint8_t type);

// Flips bit `bit` (0 = least significant bit of byte 0); does nothing out of range.
void flip_bit(std::vector<std::uint8_t>& datagram, std::size_t bit);

}  // namespace devip::sim
