// Terminal detection, durable writes and the opening of regular files
// through the C runtime; a file's identity from its handle.

// clang-format off
#include "platform/platform.hpp"
#include <windows.h>
// clang-format on

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace devip::platform {

namespace {

FileIdentity identity_of_handle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (handle == INVALID_HANDLE_VALUE || GetFileInformationByHandle(handle, &information) == 0) {
        return {};
    }
    return {information.dwVolumeSerialNumber,
            static_cast<std::uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow, true};
}

FileIdentity identity_of_fd(int fd) {
    return identity_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

std::string kind_of(unsigned short mode) {
    if ((mode & _S_IFMT) == _S_IFIFO) {
        return "it is a pipe, not a regular file";
    }
    if ((mode & _S_IFMT) == _S_IFDIR) {
        return "it is a directory, not a regular file";
    }
    if ((mode & _S_IFMT) == _S_IFCHR) {
        return "it is a device, not a regular file";
    }
    return "it is not a regular file";
}

}  // namespace

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

void write_error_raw(const char* text, std::size_t size) { _write(2, text, static_cast<unsigned>(size)); }

int flush_to_disk(std::FILE* file) {
    if (std::fflush(file) != 0) {
        return 1;
    }
    return _commit(_fileno(file)) == 0 ? 0 : 1;
}

FileIdentity identity_of_path(const std::string& path) {
    // Backup semantics: a directory opens too; no access asked, so nothing is locked.
    const HANDLE handle = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return {};
    }
    const FileIdentity identity = identity_of_handle(handle);
    CloseHandle(handle);
    return identity;
}

FileIdentity identity_of_stream(std::FILE* stream) { return identity_of_fd(_fileno(stream)); }

int open_regular_file(const std::string& path, bool append, RegularFile& opened, std::string& error) {
    opened = RegularFile{};
    const int flags = _O_RDWR | _O_BINARY | _O_NOINHERIT | (append ? _O_APPEND : 0);
    int fd = _open(path.c_str(), flags | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE);
    const bool created = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
        fd = _open(path.c_str(), flags);
    }
    if (fd < 0) {
        const int reason = errno;
        struct _stat64 status {};
        if (_stat64(path.c_str(), &status) == 0 && (status.st_mode & _S_IFMT) != _S_IFREG) {
            error = kind_of(status.st_mode);
            return OPEN_NOT_REGULAR;
        }
        error = std::strerror(reason);
        return OPEN_FAILED;
    }
    struct _stat64 status {};
    if (_fstat64(fd, &status) != 0) {
        error = std::strerror(errno);
        _close(fd);
        return OPEN_FAILED;
    }
    if ((status.st_mode & _S_IFMT) != _S_IFREG) {
        error = kind_of(status.st_mode);
        _close(fd);
        return OPEN_NOT_REGULAR;
    }
    std::FILE* file = _fdopen(fd, append ? "a+b" : "r+b");
    if (file == nullptr) {
        error = std::strerror(errno);
        _close(fd);
        return OPEN_FAILED;
    }
    opened = {file, identity_of_fd(fd), static_cast<std::uint64_t>(status.st_size), created};
    return OPEN_OK;
}

// A new file's ACL, inherited from its folder, is the user profile's private one.
int open_private_file(const std::string& path, RegularFile& opened, std::string& error) {
    return open_regular_file(path, false, opened, error);
}

int empty_file(std::FILE* file) {
    if (std::fflush(file) != 0 || _chsize_s(_fileno(file), 0) != 0) {
        return 1;
    }
    return std::fseek(file, 0, SEEK_SET) == 0 ? 0 : 1;
}

}  // namespace devip::platform
