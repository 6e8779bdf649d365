// netsh.exe's stand-in for the installer's test (msi_wine.sh): Wine's netsh
// accepts any firewall command and does nothing, so the test puts this in
// its place to see the commands that the installer runs. Each run appends
// its command line, one line, to the file of its own path with ".log" added.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main() {
    char path[MAX_PATH + 8];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return 1;
    }
    std::memcpy(path + length, ".log", 5);
    std::FILE* log = std::fopen(path, "ab");
    if (log == nullptr) {
        return 1;
    }
    const bool written = std::fprintf(log, "%s\n", GetCommandLineA()) > 0;
    return std::fclose(log) == 0 && written ? 0 : 1;
}
