#pragma once

// The announcements of one process, heard on one socket per interface of the
// announcement port. Every announcement is a broadcast, so a listener per
// command (per Python thread, per job) would read each datagram once per
// listener; here each is read once and handed to every user listening on its
// interface, each user's LiveListener merging it into its own board.
//
// The sockets are those of the interfaces the users ask for, their union: a
// socket opens with its first user and closes with its last. Listening on
// every interface and filtering per user would hold the port on interfaces
// nobody chose (and fail a command on an interface it never named).
//
// start_live_listener joins the listener of its port (started on first use);
// stop_live_listener leaves it, and it ends, its thread joined, when the last
// user lets go.

#include <cstddef>
#include <cstdint>

namespace devip::ctl {

// What the process's listener of a port holds and heard; all zero when none runs.
struct SharedListenerCounts {
    std::size_t users = 0;
    std::size_t sockets = 0;      // one per interface listened on
    std::uint64_t datagrams = 0;  // read on those sockets, each once whatever the number of users
};

SharedListenerCounts shared_listener_counts(std::uint16_t port);

}  // namespace devip::ctl
