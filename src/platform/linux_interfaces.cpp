// Local addresses, the interface text and broadcast sockets on Linux.
//
// The addresses come from rtnetlink, which names each address's interface by
// index. getifaddrs names an address by its label instead ("eth0:1" after
// `ip addr add ... label eth0:1`), which is no interface that a socket can be
// tied to. A host name usually resolves to loopback only, so the resolver is
// no source here.

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/error_line.hpp"
#include "common/protocol.hpp"
#include "platform/platform.hpp"
#include "platform/socket_setup.hpp"

namespace devip::platform {

namespace {

// One IPv4 address as rtnetlink lists it, with its interface's flags.
struct LinkAddress {
    asio::ip::address_v4 address;
    asio::ip::address_v4 mask;
    unsigned index = 0;
    unsigned flags = 0;          // the interface's (IFF_*)
    unsigned address_flags = 0;  // the address's own (IFA_F_*)
    unsigned char scope = RT_SCOPE_UNIVERSE;
};

constexpr std::size_t NETLINK_BUFFER_SIZE = 32768;  // what the kernel fills per read of a dump at most
constexpr int NETLINK_MAX_READS = 4096;
constexpr int DUMP_TRIES = 3;

class NetlinkSocket {
public:
    NetlinkSocket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
        if (fd_ >= 0) {
            const timeval wait{1, 0};  // the kernel answers at once; this only bounds a stuck read
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        }
    }
    ~NetlinkSocket() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Sends a dump request of `type` whose body is `body`, then hands each message
// of the answer to `take`. Returns 0, EAGAIN when the dump was cut by a change
// of the interfaces (ask again), or another errno value.
template <typename Body, typename Take>
int dump(const NetlinkSocket& netlink, std::uint16_t type, std::uint32_t sequence, const Body& body,
         Take take) {
    struct {
        nlmsghdr header;
        Body body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.body = body;
    if (send(netlink.fd(), &request, request.header.nlmsg_len, 0) < 0) {
        return errno;
    }
    std::vector<char> buffer(NETLINK_BUFFER_SIZE);
    bool interrupted = false;
    for (int reads = 0; reads < NETLINK_MAX_READS; ++reads) {
        iovec piece{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        const ssize_t received = recvmsg(netlink.fd(), &message, 0);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if ((message.msg_flags & MSG_TRUNC) != 0) {
            return EMSGSIZE;
        }
        auto left = static_cast<unsigned>(received);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_seq != sequence) {
                continue;
            }
            interrupted = interrupted || (header->nlmsg_flags & NLM_F_DUMP_INTR) != 0;
            if (header->nlmsg_type == NLMSG_DONE) {
                return interrupted ? EAGAIN : 0;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    return EPROTO;
                }
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                return error->error != 0 ? -error->error : EPROTO;
            }
            take(*header);
        }
    }
    return EPROTO;
}

asio::ip::address_v4 address_from(const rtattr* attribute) {
    in_addr raw{};
    std::memcpy(&raw, RTA_DATA(attribute), sizeof raw);
    return asio::ip::address_v4(ntohl(raw.s_addr));
}

asio::ip::address_v4 mask_of_prefix(unsigned prefix) {
    const std::uint32_t bits = prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFU : ~(0xFFFFFFFFU >> prefix);
    return asio::ip::address_v4(bits);
}

// One dump of the links (for their flags), then one of the IPv4 addresses.
int dump_addresses(const NetlinkSocket& netlink, std::vector<LinkAddress>& addresses) {
    std::unordered_map<unsigned, unsigned> link_flags;
    ifinfomsg links{};
    links.ifi_family = AF_UNSPEC;
    int error = dump(netlink, RTM_GETLINK, 1, links, [&](const nlmsghdr& header) {
        if (header.nlmsg_type == RTM_NEWLINK && header.nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
            const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(&header));
            link_flags[static_cast<unsigned>(link->ifi_index)] = link->ifi_flags;
        }
    });
    if (error != 0) {
        return error;
    }
    ifaddrmsg wanted{};
    wanted.ifa_family = AF_INET;
    return dump(netlink, RTM_GETADDR, 2, wanted, [&](const nlmsghdr& header) {
        if (header.nlmsg_type != RTM_NEWADDR || header.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
            return;
        }
        const auto* entry = static_cast<const ifaddrmsg*>(NLMSG_DATA(&header));
        if (entry->ifa_family != AF_INET) {
            return;
        }
        const rtattr* local = nullptr;
        const rtattr* peer = nullptr;
        unsigned address_flags = entry->ifa_flags;
        auto left = static_cast<unsigned>(IFA_PAYLOAD(&header));
        for (auto* attribute = IFA_RTA(entry); RTA_OK(attribute, left);
             attribute = RTA_NEXT(attribute, left)) {
            if (RTA_PAYLOAD(attribute) < sizeof(in_addr)) {
                continue;
            }
            if (attribute->rta_type == IFA_FLAGS) {
                // The full 32 flags; ifa_flags holds only the low 8.
                std::uint32_t wide = 0;
                std::memcpy(&wide, RTA_DATA(attribute), sizeof wide);
                address_flags = wide;
            } else if (attribute->rta_type == IFA_LOCAL) {
                local = attribute;
            } else if (attribute->rta_type == IFA_ADDRESS) {
                peer = attribute;
            }
        }
        // IFA_ADDRESS is the far end on a point-to-point link; IFA_LOCAL is ours.
        const rtattr* own = local != nullptr ? local : peer;
        if (own == nullptr) {
            return;
        }
        const auto found = link_flags.find(entry->ifa_index);
        addresses.push_back({address_from(own), mask_of_prefix(entry->ifa_prefixlen), entry->ifa_index,
                             found != link_flags.end() ? found->second : 0U, address_flags,
                             entry->ifa_scope});
    });
}

// Every IPv4 address of the host in the kernel's order. Returns 0, or an errno value.
int list_link_addresses(std::vector<LinkAddress>& addresses) {
    const NetlinkSocket netlink;
    if (netlink.fd() < 0) {
        return errno;
    }
    int error = EAGAIN;
    for (int tries = 0; tries < DUMP_TRIES && error == EAGAIN; ++tries) {
        addresses.clear();
        error = dump_addresses(netlink, addresses);
    }
    return error;
}

bool is_refusal(int error) { return error == EPERM || error == EACCES; }

void report_refusal(int error) {
    static std::once_flag reported;
    std::call_once(reported, [error] {
        write_error_line(std::string(program_invocation_short_name) +
                         ": the system refuses to tie a socket to its network interface (" +
                         std::strerror(error) +
                         "), without which broadcasts cannot be heard; run it as root, grant it "
                         "CAP_NET_RAW (setcap cap_net_raw+ep), or use Linux 5.7 or newer");
    });
}

// Ties `fd` to the interface `index`. Returns 0 or an errno value (ENODEV
// when no such interface exists now).
int tie_to_interface(int fd, unsigned index) {
    // By name: SO_BINDTOIFINDEX takes an index that no interface has any more
    // without a word, and the socket then fails only when it sends.
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(index, name) == nullptr) {
        return ENODEV;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) == 0) {
        return 0;
    }
    return errno;
}

// An address the kernel picks as the source of what it sends: host-scoped,
// secondary, tentative and deprecated addresses it passes over.
bool is_sending_address(const LinkAddress& entry) {
    return entry.scope == RT_SCOPE_UNIVERSE &&
           (entry.address_flags & (IFA_F_SECONDARY | IFA_F_TENTATIVE | IFA_F_DEPRECATED)) == 0;
}

// The source address the kernel gives a broadcast to the command port sent
// on interface `index`: a UDP socket tied to it and connected to
// 255.255.255.255 is routed as the orders are, and getsockname names its
// source. Unspecified when that cannot be learnt (the tie refused, no route).
asio::ip::address_v4 kernel_broadcast_source(unsigned index) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    asio::ip::address_v4 source;
    const int on = 1;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(COMMAND_PORT);
    peer.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // connect sends nothing on a datagram socket: it only picks the route and the source.
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 && tie_to_interface(fd, index) == 0 &&
        connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
        source = asio::ip::address_v4(ntohl(local.sin_addr.s_addr));
    }
    close(fd);
    return source;
}

// One address of each interface that is up, loopback left out, in the
// kernel's order of interfaces: Linux hears a broadcast once per interface,
// not per address. The address the kernel sends the orders from stands for
// the interface when it is one of the interface's own; otherwise the first
// sending address, or the first address when it has none.
std::vector<LinkAddress> first_address_per_interface() {
    std::vector<LinkAddress> firsts;
    std::vector<LinkAddress> listed;
    if (list_link_addresses(listed) != 0) {
        return firsts;
    }
    for (const auto& entry : listed) {
        if ((entry.flags & IFF_UP) == 0 || (entry.flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const auto taken = std::find_if(firsts.begin(), firsts.end(), [&entry](const LinkAddress& first) {
            return first.index == entry.index;
        });
        if (taken == firsts.end()) {
            firsts.push_back(entry);
        } else if (!is_sending_address(*taken) && is_sending_address(entry)) {
            *taken = entry;
        }
    }
    for (auto& first : firsts) {
        const asio::ip::address_v4 source = kernel_broadcast_source(first.index);
        const auto used =
            std::find_if(listed.begin(), listed.end(), [&first, &source](const LinkAddress& entry) {
                return entry.index == first.index && entry.address == source;
            });
        if (!source.is_unspecified() && used != listed.end()) {
            first = *used;
        }
    }
    return firsts;
}

}  // namespace

std::vector<std::string> local_ipv4_addresses() {
    std::vector<std::string> addresses;
    for (const auto& entry : first_address_per_interface()) {
        addresses.push_back(entry.address.to_string());
    }
    return addresses;
}

std::vector<InterfaceAddress> local_ipv4_sources() {
    std::vector<InterfaceAddress> sources;
    for (const auto& entry : first_address_per_interface()) {
        sources.push_back({entry.address, entry.index});
    }
    return sources;
}

std::vector<NamedAddress> local_ipv4_interfaces() {
    // Named by the interface (eth0), never by an address's label (eth0:1).
    std::vector<NamedAddress> interfaces;
    for (const auto& entry : first_address_per_interface()) {
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(entry.index, name) != nullptr) {
            interfaces.push_back({name, entry.address.to_string(), entry.index, entry.mask});
        }
    }
    return interfaces;
}

std::vector<InterfaceAddress> interface_addresses() {
    std::vector<InterfaceAddress> interfaces;
    std::vector<LinkAddress> listed;
    if (list_link_addresses(listed) == 0) {
        for (const auto& entry : listed) {
            interfaces.push_back({entry.address, entry.index});
        }
    }
    return interfaces;
}

int read_interface_text(std::string& text) {
    std::vector<LinkAddress> listed;
    if (list_link_addresses(listed) != 0) {
        return 1;
    }
    text.clear();
    for (const auto& entry : listed) {
        text += "if " + std::to_string(entry.index) + ": inet " + entry.address.to_string() + " netmask " +
                entry.mask.to_string() + "\n";
    }
    return 0;
}

namespace {

std::error_code open_tied_socket(asio::ip::udp::socket& socket, const asio::ip::address_v4& local_address,
                                 std::uint16_t port, unsigned interface_index, bool share_port) {
    std::error_code ec = reopen_for_broadcast(socket, share_port);
    if (ec || interface_index == 0) {
        return ec ? ec : bind_or_close(socket, asio::ip::udp::endpoint(local_address, port));
    }
    const int error = tie_to_interface(socket.native_handle(), interface_index);
    if (error != 0) {
        std::error_code ignored;
        socket.close(ignored);
        if (error == ENODEV) {
            // The interface went away since the listing, and its address with it.
            return std::make_error_code(std::errc::address_not_available);
        }
        if (is_refusal(error)) {
            report_refusal(error);
        }
        return {error, std::system_category()};
    }
    return bind_or_close(socket, asio::ip::udp::endpoint(asio::ip::address_v4::any(), port));
}

}  // namespace

std::error_code open_broadcast_socket(asio::ip::udp::socket& socket,
                                      const asio::ip::address_v4& local_address, std::uint16_t port,
                                      unsigned interface_index) {
    return open_tied_socket(socket, local_address, port, interface_index, false);
}

std::error_code open_shared_broadcast_socket(asio::ip::udp::socket& socket,
                                             const asio::ip::address_v4& local_address, std::uint16_t port,
                                             unsigned interface_index) {
    return open_tied_socket(socket, local_address, port, interface_index, true);
}

void tighten_timer_slack() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

namespace {

// IFF_LOWER_UP, the carrier: <linux/if.h> has it, but clashes with <net/if.h>.
constexpr unsigned LINK_LOWER_UP = 1U << 16;

// The name of a link from its RTM_NEWLINK message's IFLA_IFNAME, bounded by the message.
std::string link_name(const nlmsghdr& header, const ifinfomsg& link) {
    auto left = static_cast<unsigned>(IFLA_PAYLOAD(&header));
    for (auto* attribute = IFLA_RTA(&link); RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type == IFLA_IFNAME) {
            const auto* text = static_cast<const char*>(RTA_DATA(attribute));
            return std::string(text, strnlen(text, RTA_PAYLOAD(attribute)));
        }
    }
    return {};
}

// One dump of the links with their names and flags. Returns 0, or an errno value.
int dump_links(std::vector<LinkState>& links) {
    const NetlinkSocket netlink;
    if (netlink.fd() < 0) {
        return errno;
    }
    int error = EAGAIN;
    for (int tries = 0; tries < DUMP_TRIES && error == EAGAIN; ++tries) {
        links.clear();
        ifinfomsg wanted{};
        wanted.ifi_family = AF_UNSPEC;
        error = dump(netlink, RTM_GETLINK, 3, wanted, [&links](const nlmsghdr& header) {
            if (header.nlmsg_type != RTM_NEWLINK || header.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
                return;
            }
            const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(&header));
            LinkState state;
            state.name = link_name(header, *link);
            state.index = static_cast<unsigned>(link->ifi_index);
            state.up = (link->ifi_flags & IFF_UP) != 0;
            // IFF_LOWER_UP is the carrier; IFF_RUNNING adds the operational state, which some drivers only
            // set.
            state.carrier = (link->ifi_flags & (LINK_LOWER_UP | IFF_RUNNING)) != 0;
            state.loopback = (link->ifi_flags & IFF_LOOPBACK) != 0;
            links.push_back(state);
        });
    }
    return error;
}

}  // namespace

std::vector<LinkState> list_links() {
    std::vector<LinkState> links;
    std::vector<LinkAddress> listed;
    if (dump_links(links) != 0 || list_link_addresses(listed) != 0) {
        return {};
    }
    for (const auto& entry : listed) {
        for (auto& link : links) {
            if (link.index == entry.index) {
                link.addresses.push_back({entry.address, entry.mask});
            }
        }
    }
    return links;
}

}  // namespace devip::platform
