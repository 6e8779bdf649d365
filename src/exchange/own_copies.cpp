/*
 * Keeps a bounded list of frames sent, oldest first, and strikes out one byte-identical entry for
 * each copy heard back.
 */
#include "exchange/own_copies.hpp"

#include <algorithm>

namespace devip {

void expect_own_copy(OwnCopies& copies, const std::uint8_t* data, std::size_t size) {
    if (copies.expected.size() >= OWN_COPIES_EXPECTED) {
        copies.expected.pop_front();
    }
    copies.expected.emplace_back(data, data + size);
}

bool take_own_copy(OwnCopies& copies, const std::uint8_t* data, std::size_t size) {
    const auto found = std::find_if(
        copies.expected.begin(), copies.expected.end(), [data, size](const std::vector<std::uint8_t>& frame) {
            return frame.size() == size && std::equal(frame.begin(), frame.end(), data);
        });
    if (found == copies.expected.end()) {
        return false;
    }
    // Only the first match goes: a frame sent twice has two entries, so both of its copies are
    // recognised.
    copies.expected.erase(found);
    return true;
}

}  // namespace devip
