// Which processes hold a port: the owners' process ids from the system's
// tables of sockets (GetExtendedTcpTable, GetExtendedUdpTable), and their
// program files from a snapshot of the processes, which names even those
// that this user may not open.

// clang-format off
#include "platform/platform.hpp"
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "platform/windows_shared.hpp"

namespace devip::platform {

namespace {

// A table grows between the call that sizes it and the one that fills it: a few tries.
constexpr int TABLE_TRIES = 4;

// The table that `read` fills (a GetExtended*Table of one family and class);
// empty when it cannot be read.
template <typename Read>
std::vector<unsigned char> socket_table(Read read) {
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int tries = 0; tries < TABLE_TRIES && result == ERROR_INSUFFICIENT_BUFFER; ++tries) {
        buffer.resize(size);
        result = read(buffer.empty() ? nullptr : buffer.data(), &size);
    }
    if (result != NO_ERROR) {
        buffer.clear();
    }
    return buffer;
}

// Adds the owners of the rows of `buffer` (a Table: dwNumEntries, then its
// rows) bound to `port` to `pids`; only the rows that the buffer holds.
template <typename Table>
void add_owners(const std::vector<unsigned char>& buffer, std::uint16_t port, std::vector<DWORD>& pids) {
    constexpr std::size_t rows_at = offsetof(Table, table);
    if (buffer.size() < rows_at) {
        return;
    }
    Table header{};
    std::copy_n(buffer.data(), rows_at, reinterpret_cast<unsigned char*>(&header));
    const std::size_t rows =
        std::min<std::size_t>(header.dwNumEntries, (buffer.size() - rows_at) / sizeof header.table[0]);
    for (std::size_t i = 0; i < rows; ++i) {
        std::remove_cvref_t<decltype(header.table[0])> row{};
        std::copy_n(buffer.data() + rows_at + i * sizeof row, sizeof row,
                    reinterpret_cast<unsigned char*>(&row));
        // The port sits in network order in the low 16 bits. Owner 0 is none
        // that the system tells (Wine's tables give only that).
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port && row.dwOwningPid != 0 &&
            std::find(pids.begin(), pids.end(), row.dwOwningPid) == pids.end()) {
            pids.push_back(row.dwOwningPid);
        }
    }
}

// The program file of each of `pids` ("python.exe"); a process gone by now is left out.
std::vector<PortHolder> named_holders(const std::vector<DWORD>& pids) {
    std::vector<PortHolder> holders;
    if (pids.empty()) {
        return holders;
    }
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return holders;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (std::find(pids.begin(), pids.end(), entry.th32ProcessID) != pids.end()) {
            holders.push_back({static_cast<unsigned>(entry.th32ProcessID), narrow_text(entry.szExeFile)});
        }
    }
    CloseHandle(snapshot);
    return holders;
}

// The listening TCP sockets of one family, and their owners.
std::vector<unsigned char> tcp_listeners(ULONG family) {
    return socket_table([family](void* table, DWORD* size) {
        return GetExtendedTcpTable(table, size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    });
}

// The bound UDP sockets of one family, and their owners.
std::vector<unsigned char> udp_sockets(ULONG family) {
    return socket_table([family](void* table, DWORD* size) {
        return GetExtendedUdpTable(table, size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
    });
}

}  // namespace

std::vector<PortHolder> udp_port_holders(std::uint16_t port) {
    std::vector<DWORD> pids;
    add_owners<MIB_UDPTABLE_OWNER_PID>(udp_sockets(AF_INET), port, pids);
    return named_holders(pids);
}

std::vector<PortHolder> tcp_port_holders(std::uint16_t port) {
    std::vector<DWORD> pids;
    add_owners<MIB_TCPTABLE_OWNER_PID>(tcp_listeners(AF_INET), port, pids);
    add_owners<MIB_TCP6TABLE_OWNER_PID>(tcp_listeners(AF_INET6), port, pids);
    return named_holders(pids);
}

}  // namespace devip::platform
