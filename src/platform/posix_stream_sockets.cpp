// TCP connections through the POSIX socket calls, for the page's server.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.hpp"

namespace devip::platform {

// Returns 1 when ready, 0 on a timeout or a signal, -1 on failure. An error or hang-up also counts
// as ready, and the next receive or send then reports it.
int wait_on_socket(NativeSocket socket, bool for_writing, std::chrono::milliseconds timeout) {
    pollfd watched{socket, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(timeout.count()));
    if (ready < 0) {
        return errno == EINTR ? 0 : -1;  // the caller's loop waits again
    }
    return ready > 0 ? 1 : 0;
}

int wait_on_sockets(const std::vector<NativeSocket>& sockets, std::vector<bool>& ready,
                    std::chrono::milliseconds timeout) {
    std::vector<pollfd> watched;
    watched.reserve(sockets.size());
    for (const NativeSocket socket : sockets) {
        watched.push_back({socket, POLLIN, 0});
    }
    const int count = ::poll(watched.data(), watched.size(), static_cast<int>(timeout.count()));
    // Sized before the result is checked, so `ready` matches `sockets` index for index, all false,
    // even when poll fails.
    ready.assign(sockets.size(), false);
    if (count < 0) {
        return errno == EINTR ? 0 : -1;
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
        ready[i] = watched[i].revents != 0;
    }
    return count;
}

// 0 means that the peer has ended its sending, a negative value that errno holds the error.
std::ptrdiff_t receive_from_socket(NativeSocket socket, char* data, std::size_t size) {
    ssize_t got = 0;
    do {
        got = ::recv(socket, data, size, 0);
    } while (got < 0 && errno == EINTR);
    return got;
}

// May send less than `size`; the caller sends the rest. MSG_NOSIGNAL turns a vanished peer into an
// EPIPE error, where SIGPIPE would by default end the process.
std::ptrdiff_t send_on_socket(NativeSocket socket, const char* data, std::size_t size) {
    ssize_t sent = 0;
    do {
        sent = ::send(socket, data, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

// Closes one direction only: the peer reads an end, while its remaining data can still be
// received.
void end_socket_sending(NativeSocket socket) { ::shutdown(socket, SHUT_WR); }

void close_connection(NativeSocket socket) {
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

// Takes effect only when set before bind. On Linux it lets a restarted server bind while old
// connections linger in TIME_WAIT, yet a port with a listener stays refused.
void claim_port_alone(NativeSocket socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace devip::platform
