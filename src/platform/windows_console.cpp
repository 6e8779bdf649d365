// The command processor clears the console and waits for a key; their
// results are not looked at. A console closed (or a logoff, a shutdown) asks
// the program to stop as Ctrl-C does: Windows then ends the process as soon
// as the handler returns, so the handler waits for the program to end by
// itself, within the few seconds Windows grants.

// clang-format off
#include "platform/platform.hpp"
#include <windows.h>
// clang-format on

#include <atomic>
#include <cstdlib>
#include <iostream>

namespace devip::platform {

namespace {

std::atomic<void (*)()> close_handler{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
        return FALSE;  // Ctrl-C and Ctrl-Break go on to the C runtime's signals
    }
    void (*handler)() = close_handler.load();
    if (handler == nullptr) {
        return FALSE;
    }
    handler();
    // The program's exit ends this thread with the process; Windows ends it after its grace anyway.
    Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void clear_console() {
    std::cout.flush();
    static_cast<void>(std::system("cls"));
}

void wait_for_key() {
    std::cout.flush();
    static_cast<void>(std::system("pause"));
}

void catch_console_close(void (*on_close)()) {
    close_handler.store(on_close);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void release_console_close() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    close_handler.store(nullptr);
}

}  // namespace devip::platform
