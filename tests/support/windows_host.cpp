// Wine runs Windows programs with an ntdll of its own, which exports
// wine_get_version; Windows' ntdll has no such export.

#include <windows.h>

#include "support/test_support.hpp"

namespace devip::testing {

TestHost test_host() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) {
        return TestHost::WINE;
    }
    return TestHost::WINDOWS;
}

unsigned this_process_id() { return static_cast<unsigned>(GetCurrentProcessId()); }

}  // namespace devip::testing
