#pragma once

// What devip needs of the operating system, behind one interface. The
// Windows side (windows_*.cpp) uses the resolver, "ipconfig", "cls" and
// "pause"; the POSIX side (posix_*.cpp) reads the interfaces with getifaddrs
// and talks to the terminal itself. CMake compiles one side.

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

namespace devip::platform {

// The host's IPv4 addresses in dotted decimal (loopback left out on POSIX).
// Empty when there are none or the query fails. Never throws.
std::vector<std::string> local_ipv4_addresses();

// A text in which every local IPv4 address is followed, as the next dotted
// quad, by its subnet mask ("ipconfig" output on Windows). Returns 0 and
// fills `text`, or non-zero when no text can be had.
int read_interface_text(std::string& text);

// Clears the console (only when standard output is a terminal, on POSIX).
void clear_console();

// Waits for the operator: a key on Windows, a line end or end of input on POSIX.
void wait_for_key();

// Opens `socket` for IPv4 with the broadcast option and binds it so that
// datagrams to `port` that arrive through `local_address` reach it, broadcasts
// included. Windows binds the unicast address. Linux, which gives broadcasts
// only to wildcard sockets, binds 0.0.0.0 on the interface that holds the
// address (the unicast address when only that is free). Two sockets on one
// port and interface cannot both hold it, so of two addresses of one
// interface only the first to bind listens; it hears the other's traffic too.
// Returns the first error; on error the socket is closed.
std::error_code open_broadcast_socket(asio::ip::udp::socket& socket,
                                      const asio::ip::address_v4& local_address, std::uint16_t port);

}  // namespace devip::platform

namespace devip::platform {

// One local IPv4 interface as the system names it, with one of its addresses.
struct NamedAddress {
    std::string name;
    std::string address;
};

// The host's IPv4 interfaces that are up, one entry (its first address) per
// interface, loopback left out on POSIX; Windows names each by its address.
// Empty when there are none or the query fails. Never throws.
std::vector<NamedAddress> local_ipv4_interfaces();

// True when `stream` (standard output or error) is a terminal.
bool is_terminal(std::FILE* stream);

// Hands what `file` holds to the disk. Returns 0, or non-zero when that fails.
int flush_to_disk(std::FILE* file);

}  // namespace devip::platform
