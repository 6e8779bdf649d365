// The desktop's browser: the shell opens a page that redirects to the
// address, with whatever program handles .html files (the default browser).
// The address carries the page's token, and a started program's command line
// may be read by any local user: the page goes in this user's own temporary
// folder, which other users may not read, and only its path is handed on.

// In this order: asio (through platform.hpp) brings winsock2.h, which must
// come before windows.h, and shellapi.h builds on the types of windows.h.
// clang-format off
#include "platform/platform.hpp"
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <random>

#include "platform/windows_shared.hpp"

namespace devip::platform {

namespace {

std::string failure(const std::string& what, DWORD code) {
    return what + " (Windows error " + std::to_string(code) + ")";
}

}  // namespace

int write_browser_page(const std::string& url, BrowserPage& page, std::string& error) {
    page = BrowserPage{};
    std::wstring folder(MAX_PATH + 1, L'\0');
    const DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0 || length > folder.size()) {
        error = failure("cannot find the temporary folder for the page", GetLastError());
        return 1;
    }
    folder.resize(length);
    // A name no one can guess ahead, made anew where one is taken already.
    std::random_device source;
    HANDLE file = INVALID_HANDLE_VALUE;
    std::wstring path;
    DWORD code = 0;
    for (int tries = 0; tries < 16 && file == INVALID_HANDLE_VALUE; ++tries) {
        wchar_t name[64];
        swprintf(name, 64, L"devipctl-serve-%08x%08x.html", static_cast<unsigned>(source()),
                 static_cast<unsigned>(source()));
        path = folder + name;
        file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY,
                           nullptr);
        code = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (code != 0 && code != ERROR_FILE_EXISTS) {
            break;
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        error = failure("cannot write the page in " + narrow_text(folder), code);
        return 1;
    }
    page.path = narrow_text(path);
    const std::string html = browser_page_html(url);
    DWORD written = 0;
    const bool wrote =
        WriteFile(file, html.data(), static_cast<DWORD>(html.size()), &written, nullptr) != 0 &&
        written == html.size();
    code = wrote ? 0 : GetLastError();
    if (CloseHandle(file) == 0 && wrote) {
        code = GetLastError();
    }
    if (code != 0 || !wrote) {
        error = failure("cannot write the page " + page.path, code);
        remove_browser_page(page);
        return 1;
    }
    return 0;
}

int open_in_browser(const std::string& url, BrowserPage& page, std::string& error) {
    if (write_browser_page(url, page, error) != 0) {
        return 1;
    }
    // A value above 32 means the handler was started.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide_text(page.path).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
        error = "no program to open " + page.path + " with (ShellExecute: " + std::to_string(result) + ")";
        remove_browser_page(page);
        return 1;
    }
    return 0;
}

void remove_browser_page(BrowserPage& page) {
    if (!page.path.empty()) {
        DeleteFileW(wide_text(page.path).c_str());
    }
    if (!page.directory.empty()) {
        RemoveDirectoryW(wide_text(page.directory).c_str());
    }
    page = BrowserPage{};
}

}  // namespace devip::platform
