// TCP connections through Winsock, for the page's server (asio and the
// HTTP library start Winsock before any socket exists).

#include <algorithm>
#include <climits>

#include "platform/platform.hpp"

namespace devip::platform {

int wait_on_socket(NativeSocket socket, bool for_writing, std::chrono::milliseconds timeout) {
    WSAPOLLFD watched{};
    watched.fd = socket;
    watched.events = for_writing ? POLLWRNORM : POLLRDNORM;
    const int ready = ::WSAPoll(&watched, 1, static_cast<INT>(timeout.count()));
    if (ready == SOCKET_ERROR) {
        return -1;
    }
    return ready > 0 ? 1 : 0;
}

int wait_on_sockets(const std::vector<NativeSocket>& sockets, std::vector<bool>& ready,
                    std::chrono::milliseconds timeout) {
    std::vector<WSAPOLLFD> watched(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        watched[i].fd = sockets[i];
        watched[i].events = POLLRDNORM;
    }
    const int count =
        ::WSAPoll(watched.data(), static_cast<ULONG>(watched.size()), static_cast<INT>(timeout.count()));
    ready.assign(sockets.size(), false);
    if (count == SOCKET_ERROR) {
        return -1;
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
        ready[i] = watched[i].revents != 0;
    }
    return count;
}

std::ptrdiff_t receive_from_socket(NativeSocket socket, char* data, std::size_t size) {
    const int got = ::recv(socket, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
    return got == SOCKET_ERROR ? -1 : got;
}

std::ptrdiff_t send_on_socket(NativeSocket socket, const char* data, std::size_t size) {
    const int sent = ::send(socket, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
    return sent == SOCKET_ERROR ? -1 : sent;
}

void end_socket_sending(NativeSocket socket) { ::shutdown(socket, SD_SEND); }

void close_connection(NativeSocket socket) {
    ::shutdown(socket, SD_BOTH);
    ::closesocket(socket);
}

void claim_port_alone(NativeSocket socket) {
    BOOL yes = TRUE;
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

}  // namespace devip::platform
