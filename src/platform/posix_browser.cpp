// The desktop's browser through xdg-open, started as a process of its own:
// the address goes as one argument, never through a shell.

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.hpp"

extern char** environ;

namespace devip::platform {

int open_in_browser(const std::string& url, std::string& error) {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        error = "no desktop here (neither DISPLAY nor WAYLAND_DISPLAY is set)";
        return 1;
    }
    std::string program = "xdg-open";
    std::string argument = url;
    char* const argv[] = {program.data(), argument.data(), nullptr};
    pid_t child = 0;
    const int failed = posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ);
    if (failed != 0) {
        error = "cannot start xdg-open: " + std::string(std::strerror(failed));
        return 1;
    }
    // xdg-open may stay as long as the browser it started: reap it whenever it ends.
    std::thread([child] {
        int status = 0;
        waitpid(child, &status, 0);
    }).detach();
    return 0;
}

}  // namespace devip::platform
