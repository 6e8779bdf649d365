// devipctl's view of the interfaces: the adapters as Windows lists them
// (GetAdaptersAddresses), with their friendly names, operational status and
// on-link prefixes, so that no host name or ipconfig text is needed. devip
// keeps the resolver and ipconfig (windows_interfaces.cpp).

// clang-format off
#include "platform/platform.hpp"
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include "platform/windows_shared.hpp"

namespace devip::platform {

namespace {

// The prefix's mask, in host order first.
asio::ip::address_v4 prefix_mask(unsigned length) {
    const std::uint32_t bits = length == 0 ? 0 : length >= 32 ? 0xffffffffU : ~(0xffffffffU >> length);
    return asio::ip::address_v4(bits);
}

}  // namespace

int list_adapters(std::vector<Adapter>& adapters) {
    adapters.clear();
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The list grows between the call that sizes it and the one that fills it: a few tries.
    ULONG size = 16384;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 4 && result == ERROR_BUFFER_OVERFLOW; ++tries) {
        buffer.assign(size, 0);
        result = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result == ERROR_NO_DATA) {
        return 0;
    }
    if (result != NO_ERROR) {
        return static_cast<int>(result);
    }
    for (auto* entry = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); entry != nullptr;
         entry = entry->Next) {
        Adapter adapter;
        adapter.id = entry->AdapterName != nullptr ? entry->AdapterName : "";
        adapter.link.name = entry->FriendlyName != nullptr ? narrow_text(entry->FriendlyName) : adapter.id;
        adapter.link.index = entry->IfIndex;
        adapter.link.up = true;
        adapter.link.carrier = entry->OperStatus == IfOperStatusUp;
        adapter.link.loopback = entry->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (auto* unicast = entry->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            const SOCKADDR* address = unicast->Address.lpSockaddr;
            if (address == nullptr || address->sa_family != AF_INET ||
                unicast->Address.iSockaddrLength < static_cast<INT>(sizeof(sockaddr_in))) {
                continue;
            }
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
            adapter.link.addresses.push_back({asio::ip::address_v4(ntohl(ipv4->sin_addr.s_addr)),
                                              prefix_mask(unicast->OnLinkPrefixLength)});
        }
        adapters.push_back(adapter);
    }
    return 0;
}

std::vector<LinkState> list_links() {
    std::vector<Adapter> adapters;
    std::vector<LinkState> links;
    if (list_adapters(adapters) == 0) {
        for (auto& adapter : adapters) {
            links.push_back(std::move(adapter.link));
        }
    }
    return links;
}

std::vector<NamedAddress> local_ipv4_interfaces() {
    std::vector<NamedAddress> interfaces;
    for (const auto& link : list_links()) {
        if (link.carrier && !link.loopback && !link.addresses.empty()) {
            const auto& first = link.addresses.front();
            interfaces.push_back({link.name, first.address.to_string(), link.index, first.mask});
        }
    }
    return interfaces;
}

}  // namespace devip::platform
