#pragma once

// The copies of this side's own broadcasts that its socket hears back. A
// socket that broadcasts hears each of its frames once more, from its own
// address and port; a device that shares that address (the very conflict this
// tool is there to mend) sends from the same address and port. So a datagram
// from there is this side's own only while a copy of a frame it sent, byte for
// byte, is still expected: each frame sent expects one copy.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace devip {

// Copies expected at most; past it the oldest is no longer expected (a
// platform that loops nothing back must not grow the list without end).
constexpr std::size_t OWN_COPIES_EXPECTED = 256;

struct OwnCopies {
    std::deque<std::vector<std::uint8_t>> expected;
};

// A frame was sent: one copy of it may come back.
void expect_own_copy(OwnCopies& copies, const std::uint8_t* data, std::size_t size);

// For a datagram from this side's own address and port: true when it is an
// expected copy of a frame sent, which is then expected no more; false when it
// is another sender's on the same address.
bool take_own_copy(OwnCopies& copies, const std::uint8_t* data, std::size_t size);

}  // namespace devip
