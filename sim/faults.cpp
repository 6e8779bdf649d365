/*
 * Decides what goes wrong with a frame. A plan copied from the options holds the probabilities and
 * the one generator; choose_faults draws from it and returns a choice that the caller carries out,
 * using flip_bit for a corruption. The stop point needs no randomness, as it only compares ranks.
 */
#include "sim/faults.hpp"

#include "exchange/frame.hpp"

namespace devip::sim {

namespace {

bool applies(FaultDirection configured, FrameDirection direction) {
    return configured == FaultDirection::both ||
           (configured == FaultDirection::sent && direction == FrameDirection::sent) ||
           (configured == FaultDirection::received && direction == FrameDirection::received);
}

// A zero probability returns before touching the generator, so a disabled fault takes no draw.
bool draw(std::mt19937_64& random, double probability) {
    return probability > 0.0 && std::bernoulli_distribution(probability)(random);
}

// Where a frame stands in the device's part of one exchange; 0 for anything else.
int rank_in_exchange(std::uint8_t type) {
    switch (type) {
        case FRAME_DATA_ACK:
            return 1;
        case FRAME_FIN_ACK:
            return 2;
        case FRAME_DATA:
            return 3;  // the reply
        case FRAME_FIN:
            return 4;
        default:
            return 0;
    }
}

}  // namespace

FaultPlan make_fault_plan(const SimOptions& options) {
    FaultPlan plan;
    plan.drop = options.drop;
    plan.duplicate = options.duplicate;
    plan.corrupt = options.corrupt;
    plan.direction = options.fault_direction;
    plan.random.seed(options.seed);
    return plan;
}

FaultChoice choose_faults(FaultPlan& plan, FrameDirection direction, std::size_t bytes) {
    FaultChoice choice;
    if (!applies(plan.direction, direction)) {
        return choice;
    }
    choice.drop = draw(plan.random, plan.drop);
    if (choice.drop) {
        return choice;
    }
    choice.duplicate = draw(plan.random, plan.duplicate);
    if (bytes > 0 && draw(plan.random, plan.corrupt)) {
        // 24 bytes give an index from 0 to 191.
        choice.corrupt_bit = std::uniform_int_distribution<std::size_t>(0, bytes * 8 - 1)(plan.random);
    }
    return choice;
}

bool withheld_by_stop(StopAfter stop, std::uint8_t type) {
    // With a stop value of 2, ranks 3 and 4 are withheld; types of rank 0 pass.
    return stop != StopAfter::never && rank_in_exchange(type) > static_cast<int>(stop);
}

void flip_bit(std::vector<std::uint8_t>& datagram, std::size_t bit) {
    if (bit / 8 < datagram.size()) {
        // Bit 13 is bit 5 of byte 1, mask 0x20.
        datagram[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    }
}

}  // namespace devip::sim
