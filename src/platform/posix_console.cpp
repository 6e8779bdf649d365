// The terminal side of the console on POSIX. On a terminal the wait is the
// one of Windows' "pause": a fresh key, whatever was typed before. Piped or
// closed input is read to the end of a line, so it never blocks the wait.

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <iostream>

#include "platform/platform.hpp"

namespace devip::platform {

namespace {

// The terminal's modes while one key is awaited, for the signal handler.
termios saved_modes{};
constexpr std::array<int, 4> ENDING_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Puts the terminal back, then ends the process as the signal would have.
void restore_and_end(int signal_number) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// Reads one key without a line end or echo, after dropping input typed ahead.
void read_fresh_key() {
    if (tcgetattr(STDIN_FILENO, &saved_modes) != 0) {
        return;
    }
    // Only signals that would end the process with the terminal left raw.
    std::array<struct sigaction, ENDING_SIGNALS.size()> previous{};
    std::array<bool, ENDING_SIGNALS.size()> caught{};
    for (std::size_t i = 0; i < ENDING_SIGNALS.size(); ++i) {
        struct sigaction restoring {};
        restoring.sa_handler = restore_and_end;
        sigemptyset(&restoring.sa_mask);
        caught[i] = sigaction(ENDING_SIGNALS[i], nullptr, &previous[i]) == 0 &&
                    previous[i].sa_handler == SIG_DFL &&
                    sigaction(ENDING_SIGNALS[i], &restoring, nullptr) == 0;
    }
    termios raw = saved_modes;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Drop what was typed ahead (the line end after the last answer), then go
    // raw: a key typed in between is already one typed after the prompt.
    // tcflush also drops keys the kernel has taken but not yet handed to the
    // line discipline, which TCSAFLUSH may leave behind.
    tcflush(STDIN_FILENO, TCIFLUSH);
    int set = 0;
    while ((set = tcsetattr(STDIN_FILENO, TCSANOW, &raw)) != 0 && errno == EINTR) {
    }
    if (set == 0) {
        char key = 0;
        while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
        }
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes);
    }
    for (std::size_t i = 0; i < ENDING_SIGNALS.size(); ++i) {
        if (caught[i]) {
            sigaction(ENDING_SIGNALS[i], &previous[i], nullptr);
        }
    }
}

}  // namespace

void clear_console() {
    std::cout.flush();
    if (isatty(STDOUT_FILENO) == 1) {
        std::cout << "\033[H\033[2J" << std::flush;
    }
}

void wait_for_key() {
    if (isatty(STDIN_FILENO) == 1) {
        std::cout << "Press any key to continue . . . " << std::flush;
        read_fresh_key();
        std::cout << '\n' << std::flush;
        return;
    }
    std::cout << "Press Enter to continue . . . " << std::flush;
    int c = 0;
    do {
        c = std::cin.get();
    } while (std::cin && c != '\n');
    if (!std::cin) {
        std::cout << '\n' << std::flush;
    }
}

// A closed terminal sends SIGHUP, whose default action ends the process.
void catch_console_close(void (*)()) {}

void release_console_close() {}

}  // namespace devip::platform
