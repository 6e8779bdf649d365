// Terminal detection, durable writes and the opening of regular files on POSIX.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.hpp"

namespace devip::platform {

namespace {

FileIdentity identity_of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino), true};
}

std::string kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "it is a FIFO, not a regular file";
    }
    if (S_ISSOCK(mode)) {
        return "it is a socket, not a regular file";
    }
    if (S_ISDIR(mode)) {
        return "it is a directory, not a regular file";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "it is a device, not a regular file";
    }
    return "it is not a regular file";
}

// Opens `path`, creating it when missing; `created` tells whether this call made it.
int open_or_create(const std::string& path, int flags, bool& created, mode_t mode = 0666) {
    created = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Exclusive first, so that `created` is true only for a file this run made.
        int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
        fd = open(path.c_str(), flags);
        if (fd >= 0 || errno != ENOENT) {
            return fd;
        }
        // Removed in between, or a link to nothing: once more.
    }
    return -1;
}

}  // namespace

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

void write_error_raw(const char* text, std::size_t size) {
    // Nothing to do when standard error is gone; the result is ours to drop.
    [[maybe_unused]] const auto written = write(STDERR_FILENO, text, size);
}

int flush_to_disk(std::FILE* file) {
    if (std::fflush(file) != 0) {
        return 1;
    }
    return fsync(fileno(file)) == 0 ? 0 : 1;
}

FileIdentity identity_of_path(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? identity_of(status) : FileIdentity{};
}

FileIdentity identity_of_stream(std::FILE* stream) {
    struct stat status {};
    return fstat(fileno(stream), &status) == 0 ? identity_of(status) : FileIdentity{};
}

int open_regular_file(const std::string& path, bool append, RegularFile& opened, std::string& error) {
    opened = RegularFile{};
    // O_NONBLOCK: a FIFO opens at once, with or without a reader, and is refused below.
    const int flags = O_RDWR | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0);
    bool created = false;
    const int fd = open_or_create(path, flags, created);
    if (fd < 0) {
        const int reason = errno;
        struct stat status {};
        // A socket or a directory fails to open at all: say what it is rather than ENXIO or EISDIR.
        if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            error = kind_of(status.st_mode);
            return OPEN_NOT_REGULAR;
        }
        error = std::strerror(reason);
        return OPEN_FAILED;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        error = std::strerror(errno);
        close(fd);
        return OPEN_FAILED;
    }
    if (!S_ISREG(status.st_mode)) {
        error = kind_of(status.st_mode);
        close(fd);
        return OPEN_NOT_REGULAR;
    }
    // A regular file: writes wait for the disk as they always do.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* file = fdopen(fd, append ? "a+" : "r+");
    if (file == nullptr) {
        error = std::strerror(errno);
        close(fd);
        return OPEN_FAILED;
    }
    opened = {file, identity_of(status), static_cast<std::uint64_t>(status.st_size), created};
    return OPEN_OK;
}

int open_private_file(const std::string& path, RegularFile& opened, std::string& error) {
    opened = RegularFile{};
    // O_NOFOLLOW: a link could lead anywhere, even to a file that is ours and private.
    const int flags = O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
    bool created = false;
    const int fd = open_or_create(path, flags, created, 0600);
    if (fd < 0) {
        const int reason = errno;
        struct stat status {};
        if (lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            error = S_ISLNK(status.st_mode) ? "it is a symbolic link, not a regular file"
                                            : kind_of(status.st_mode);
            return OPEN_NOT_REGULAR;
        }
        error = std::strerror(reason);
        return OPEN_FAILED;
    }
    struct stat status {};
    int refused = OPEN_OK;
    if (fstat(fd, &status) != 0) {
        error = std::strerror(errno);
        refused = OPEN_FAILED;
    } else if (!S_ISREG(status.st_mode)) {
        error = kind_of(status.st_mode);
        refused = OPEN_NOT_REGULAR;
    } else if (status.st_uid != geteuid()) {
        error = "it is not owned by this user";
        refused = OPEN_NOT_PRIVATE;
    } else if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = "others may read or write it (chmod 600 mends that)";
        refused = OPEN_NOT_PRIVATE;
    }
    std::FILE* file = refused == OPEN_OK ? fdopen(fd, "r+") : nullptr;
    if (refused == OPEN_OK && file == nullptr) {
        error = std::strerror(errno);
        refused = OPEN_FAILED;
    }
    if (refused != OPEN_OK) {
        close(fd);
        return refused;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    opened = {file, identity_of(status), static_cast<std::uint64_t>(status.st_size), created};
    return OPEN_OK;
}

int empty_file(std::FILE* file) {
    if (std::fflush(file) != 0 || ftruncate(fileno(file), 0) != 0) {
        return 1;
    }
    return std::fseek(file, 0, SEEK_SET) == 0 ? 0 : 1;
}

}  // namespace devip::platform
