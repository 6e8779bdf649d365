// The desktop's browser: the handler Windows has for the address's scheme.
// ShellExecute hands the address to that handler, whose command line then
// carries it: no page is written here (yet).

// In this order: asio (through platform.hpp) brings winsock2.h, which must
// come before windows.h, and shellapi.h builds on the types of windows.h.
// clang-format off
#include "platform/platform.hpp"
#include <windows.h>
#include <shellapi.h>
// clang-format on

namespace devip::platform {

int open_in_browser(const std::string& url, BrowserPage& page, std::string& error) {
    page = BrowserPage{};
    // A value above 32 means the handler was started.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
        error = "no program to open " + url + " with (ShellExecute: " + std::to_string(result) + ")";
        return 1;
    }
    return 0;
}

void remove_browser_page(BrowserPage& page) {
    if (!page.path.empty()) {
        DeleteFileA(page.path.c_str());
    }
    if (!page.directory.empty()) {
        RemoveDirectoryA(page.directory.c_str());
    }
    page = BrowserPage{};
}

}  // namespace devip::platform
