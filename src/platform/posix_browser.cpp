// The desktop's browser through xdg-open, started as a process of its own,
// never through a shell. The address carries the page's token, so xdg-open is
// given a private file that redirects to it, not the address itself.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.hpp"

// POSIX has the program declare this itself. open_page_with hands it on so that xdg-open inherits
// the desktop's variables, such as DISPLAY.
extern char** environ;

namespace devip::platform {

namespace {

// A directory of this user's that no one else may enter.
bool is_private_directory(const std::string& path) {
    struct stat status {};
    // stat follows links, so the directory a link leads to is the one judged. The mask 077 covers
    // every group and other bit: mode 0700 leaves 0 and passes, 0750 leaves 050 and is refused.
    return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &status) == 0 &&
           S_ISDIR(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 077) == 0;
}

std::string failure(const std::string& what, int code) { return what + ": " + std::strerror(code); }

// Returns 0 or an errno value. write may take only part of the text, so each round goes on from
// what was taken: 300 bytes of 1000 written leaves 700 from offset 300.
int write_all(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t done = ::write(fd, text.data() + written, text.size() - written);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return errno != 0 ? errno : EIO;
        }
        written += static_cast<std::size_t>(done);
    }
    return 0;
}

}  // namespace

int write_browser_page(const std::string& url, BrowserPage& page, std::string& error) {
    // Emptied first, so that a failure below removes only what this call has made.
    page = BrowserPage{};
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string directory = runtime != nullptr ? runtime : "";
    if (!is_private_directory(directory)) {
        const char* temporary = std::getenv("TMPDIR");
        std::string made =
            std::string(temporary != nullptr && *temporary == '/' ? temporary : "/tmp") + "/devipctl-XXXXXX";
        // mkdtemp replaces the X's in `made` itself and creates the directory with mode 0700.
        if (::mkdtemp(made.data()) == nullptr) {
            error = failure("cannot make a private directory for the page (" + made + ")", errno);
            return 1;
        }
        // Set only for a directory made here. XDG_RUNTIME_DIR is never recorded, so
        // remove_browser_page leaves it alone.
        directory = page.directory = made;
    }
    std::string path = directory + "/devipctl-serve-XXXXXX.html";
    // The 5 is the length of ".html", which follows the X's that mkstemps replaces in `path`.
    const int fd = ::mkstemps(path.data(), 5);
    if (fd < 0) {
        error = failure("cannot write the page in " + directory, errno);
        remove_browser_page(page);
        return 1;
    }
    // Recorded before the write, so that the failure path below also deletes a half-written page.
    page.path = path;
    int written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 ? write_all(fd, browser_page_html(url)) : errno;
    // close may be the first to report a failed write; an earlier error is kept, being nearer the
    // cause.
    if (::close(fd) != 0 && written == 0) {
        written = errno;
    }
    if (written != 0) {
        error = failure("cannot write the page " + path, written);
        remove_browser_page(page);
        return 1;
    }
    return 0;
}

// The file goes first, since rmdir takes only an empty directory. The reset at the end makes a
// second call do nothing.
void remove_browser_page(BrowserPage& page) {
    if (!page.path.empty()) {
        ::unlink(page.path.c_str());
    }
    if (!page.directory.empty()) {
        ::rmdir(page.directory.c_str());
    }
    page = BrowserPage{};
}

int open_page_with(const std::string& program, const BrowserPage& page, std::string& error) {
    std::string name = program;
    std::string argument = page.path;
    char* const argv[] = {name.data(), argument.data(), nullptr};
    pid_t child = 0;
    // posix_spawnp returns its error instead of setting errno. Success means only that the program
    // was started, not that a page was shown.
    const int failed = posix_spawnp(&child, name.c_str(), nullptr, nullptr, argv, environ);
    if (failed != 0) {
        error = failure("cannot start " + program, failed);
        return 1;
    }
    // xdg-open may stay as long as the browser it started: reap it whenever it ends.
    std::thread([child] {
        int status = 0;
        waitpid(child, &status, 0);
    }).detach();
    return 0;
}

int open_in_browser(const std::string& url, BrowserPage& page, std::string& error) {
    // Checked before the page is written, so that no file with the address is made where no
    // browser could show it.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        error = "no desktop here (neither DISPLAY nor WAYLAND_DISPLAY is set)";
        return 1;
    }
    if (write_browser_page(url, page, error) != 0) {
        return 1;
    }
    if (open_page_with("xdg-open", page, error) != 0) {
        remove_browser_page(page);
        return 1;
    }
    // The page stays on disk, as the browser may not have read it yet; the caller removes it later
    // with remove_browser_page.
    return 0;
}

}  // namespace devip::platform
