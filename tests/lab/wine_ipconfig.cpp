// A stand-in for ipconfig in the Wine lab: the adapters' IPv4 addresses and
// masks in Windows' own layout, which Wine's ipconfig prints without masks.
// devip.exe runs "ipconfig" through the command processor, which looks in
// the working folder first.

// In this order: winsock2.h before windows.h, iphlpapi.h on both.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdio>
#include <vector>

int main() {
    ULONG size = 16384;
    std::vector<unsigned char> buffer(size);
    auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    if (GetAdaptersAddresses(AF_INET, 0, nullptr, adapters, &size) != NO_ERROR) {
        std::fprintf(stderr, "ipconfig: GetAdaptersAddresses failed\n");
        return 1;
    }
    std::printf("\r\nWindows IP Configuration\r\n\r\n");
    for (auto* adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
        std::printf("\r\nEthernet adapter %ls:\r\n\r\n   Connection-specific DNS Suffix  . : \r\n",
                    adapter->FriendlyName);
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(unicast->Address.lpSockaddr);
            const ULONG length = unicast->OnLinkPrefixLength;
            const ULONG mask = length == 0 ? 0 : length >= 32 ? 0xffffffffUL : ~(0xffffffffUL >> length);
            const unsigned char* a = reinterpret_cast<const unsigned char*>(&address->sin_addr);
            std::printf("   IPv4 Address. . . . . . . . . . . : %u.%u.%u.%u\r\n", a[0], a[1], a[2], a[3]);
            std::printf("   Subnet Mask . . . . . . . . . . . : %lu.%lu.%lu.%lu\r\n", mask >> 24 & 255,
                        mask >> 16 & 255, mask >> 8 & 255, mask & 255);
        }
        std::printf("   Default Gateway . . . . . . . . . : \r\n");
    }
    return 0;
}
