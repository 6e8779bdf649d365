// Reading a whole input that may never come: a FIFO without a writer, a
// terminal, a pipe. Non-blocking reads with poll keep a stop request heard.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/platform.hpp"

namespace devip::platform {

namespace {

constexpr int POLL_MS = 100;

int fail(std::string& error, const std::string& what) {
    error = what + ": " + std::strerror(errno);
    return READ_FAILED;
}

// Reads `fd` to its end. A FIFO that no writer has opened yet reads as
// ended; its end counts once a writer has come (data, or the hang-up that
// poll reports after a writer left).
int read_fd(int fd, bool fifo, std::size_t limit, bool (*stopped)(), std::string& text, std::string& error) {
    std::string read_so_far;
    std::vector<char> buffer(65536);
    bool writer_seen = !fifo;
    for (;;) {
        if (stopped != nullptr && stopped()) {
            return READ_STOPPED;
        }
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got > 0) {
            writer_seen = true;
            if (read_so_far.size() + static_cast<std::size_t>(got) > limit) {
                return READ_TOO_LARGE;
            }
            read_so_far.append(buffer.data(), static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0 && writer_seen) {
            text = std::move(read_so_far);
            return READ_OK;
        }
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return fail(error, "read");
        }
        pollfd wanted{fd, POLLIN, 0};
        if (poll(&wanted, 1, POLL_MS) > 0 && (wanted.revents & POLLHUP) != 0) {
            writer_seen = true;
        }
    }
}

}  // namespace

int read_whole_input(const std::string& path, std::size_t limit, bool (*stopped)(), std::string& text,
                     std::string& error) {
    if (path == "-") {
        const int flags = fcntl(STDIN_FILENO, F_GETFL);
        if (flags < 0) {
            return fail(error, "standard input");
        }
        // Left as found: standard input may be shared with the shell.
        if ((flags & O_NONBLOCK) == 0) {
            fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
        }
        const int result = read_fd(STDIN_FILENO, false, limit, stopped, text, error);
        fcntl(STDIN_FILENO, F_SETFL, flags);
        return result;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return fail(error, path);
    }
    struct stat status {};
    const bool fifo = fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
    const int result = read_fd(fd, fifo, limit, stopped, text, error);
    close(fd);
    return result;
}

}  // namespace devip::platform
