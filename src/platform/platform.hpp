#pragma once

// What devip needs of the operating system, behind one interface. The
// Windows side (windows_*.cpp) uses the resolver, "ipconfig", "cls" and
// "pause" for devip, the adapters' listing for devipctl, and COM for the
// firewall and the networks' categories; the Linux side (linux_*.cpp) reads
// the interfaces over rtnetlink and ties sockets to them, and the POSIX side
// (posix_*.cpp) talks to the terminal. CMake compiles the files of the
// target system; the others (firewall_rules.cpp, ...) serve both.

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

namespace devip::platform {

// One local IPv4 address and the index of the interface that holds it (0:
// none known, as on Windows, which binds the address itself).
struct InterfaceAddress {
    asio::ip::address_v4 address;
    unsigned index = 0;
};

// The host's IPv4 addresses in dotted decimal. Windows: the resolver's list
// as it comes. Linux, which hears a broadcast once per interface, not per
// address: the first address of each interface that is up, in the kernel's
// order, loopback left out: of each, its first global, primary address that
// is neither tentative nor deprecated (the one the kernel sends from), or
// its first address when none is. Empty when there are none or the query
// fails. Never throws.
std::vector<std::string> local_ipv4_addresses();

// The same addresses, each with the interface it was listed on: one address
// may sit on two interfaces, so the address alone does not name one.
std::vector<InterfaceAddress> local_ipv4_sources();

// A text in which every local IPv4 address is followed, as the next dotted
// quad, by its subnet mask ("ipconfig" output on Windows). Returns 0 and
// fills `text`, or non-zero when no text can be had.
int read_interface_text(std::string& text);

// Every local IPv4 address with its interface (loopback and labelled
// addresses included), from one listing of the system: what ties sockets to
// interfaces. Empty on Windows, which binds the address itself, and when the
// listing fails.
std::vector<InterfaceAddress> interface_addresses();

// The index of the interface that holds `address` in `interfaces`, or 0 when none does.
unsigned interface_index_of(const std::vector<InterfaceAddress>& interfaces,
                            const asio::ip::address_v4& address);

// Opens `socket` for IPv4 with the broadcast option and binds it so that
// datagrams to `port` that arrive through `local_address` reach it,
// broadcasts included. Windows binds the unicast address. Linux, which gives
// broadcasts only to wildcard sockets, ties the socket to the interface
// `interface_index` (interface_index_of) and binds 0.0.0.0; with index 0 (no
// interface holds the address) it binds the unicast address. When the system
// refuses to tie the socket, it says why once per process on standard error
// and fails rather than bind a socket that would not hear broadcasts. An
// interface gone since the listing reads as an address that cannot be
// assigned. Returns the first error; on error the socket is closed.
std::error_code open_broadcast_socket(asio::ip::udp::socket& socket,
                                      const asio::ip::address_v4& local_address, std::uint16_t port,
                                      unsigned interface_index);

// The same with address reuse: every socket opened so on one port and
// interface hears each broadcast that arrives there, and a program that binds
// the port without reuse (devip) still finds it taken. For devipctl, whose
// exchanges run side by side; devip never shares its ports.
std::error_code open_shared_broadcast_socket(asio::ip::udp::socket& socket,
                                             const asio::ip::address_v4& local_address, std::uint16_t port,
                                             unsigned interface_index);

// The same, looking the interface up in a listing of its own.
std::error_code open_broadcast_socket(asio::ip::udp::socket& socket,
                                      const asio::ip::address_v4& local_address, std::uint16_t port);

// Lets the calling thread's timers fire on time: Linux otherwise may delay a
// short sleep by its default timer slack of 50 us. Nothing elsewhere.
void tighten_timer_slack();

// Clears the console (only when standard output is a terminal, on POSIX).
void clear_console();

// Waits for the operator. Windows runs "pause". POSIX, on a terminal: drops
// what was typed ahead and waits for one fresh key; otherwise reads to a
// line end or the end of input.
void wait_for_key();

// One local IPv4 interface as the system names it, with one of its addresses.
struct NamedAddress {
    std::string name;
    std::string address;
    unsigned index = 0;         // the interface's index
    asio::ip::address_v4 mask;  // 0.0.0.0 when the system does not tell it with the address
};

// The host's IPv4 interfaces that are up, one entry (its first address) per
// interface, loopback left out. Windows lists its adapters
// (GetAdaptersAddresses) with a link, each by its friendly name ("Ethernet
// 2"). Empty when there are none or the query fails. Never throws.
std::vector<NamedAddress> local_ipv4_interfaces();

// True when `stream` (standard output or error) is a terminal.
bool is_terminal(std::FILE* stream);

// Writes `size` bytes to standard error with one system call, safe inside a
// signal handler (no locks, no allocation).
void write_error_raw(const char* text, std::size_t size);

// Hands what `file` holds to the disk. Returns 0, or non-zero when that fails.
int flush_to_disk(std::FILE* file);

// Which file a name or an open stream leads to, so that two names of one file
// (a link, "x" and "./x") are told for one. `known` is false where the
// system cannot tell (nothing is there).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;  // the inode; on Windows the file index
    bool known = false;
};

// True when both are known and are one file.
inline bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.known && b.known && a.device == b.device && a.file == b.file;
}

// The identity of the file at `path`, or of the file behind `stream` (standard input, output, error).
FileIdentity identity_of_path(const std::string& path);
FileIdentity identity_of_stream(std::FILE* stream);

constexpr int OPEN_OK = 0;
constexpr int OPEN_FAILED = 1;       // the system refused; `error` says why
constexpr int OPEN_NOT_REGULAR = 2;  // a FIFO, socket, device or directory; `error` says which
constexpr int OPEN_NOT_PRIVATE = 3;  // another user's, or others may read or write it

// A regular file opened for a log or a capture.
struct RegularFile {
    std::FILE* file = nullptr;
    FileIdentity identity;
    std::uint64_t size = 0;  // its size when opened
    bool created = false;    // it did not exist before
};

// Opens the regular file at `path` for reading and writing (`append`: every
// write goes to its end), creating it when missing and emptying nothing.
// Never waits: a FIFO is opened without waiting for its other end, then
// refused with everything else that is no regular file. Returns OPEN_OK with
// `opened` filled, or a failure with `error` saying why (not naming the file).
int open_regular_file(const std::string& path, bool append, RegularFile& opened, std::string& error);

// Opens the file at `path` for reading and writing, creating it readable by
// this user alone when missing. Refuses a link, anything but a regular file,
// and a file of another user's or that others may read or write (POSIX; on
// Windows the file's ACL is left to the system). Returns OPEN_OK with
// `opened`, or a failure with `error` saying why (not naming the file).
int open_private_file(const std::string& path, RegularFile& opened, std::string& error);

// Empties `file` and puts it at its start. Returns 0, or non-zero.
int empty_file(std::FILE* file);

constexpr int READ_OK = 0;
constexpr int READ_FAILED = 1;     // cannot open or read; `error` says why
constexpr int READ_TOO_LARGE = 2;  // more than `limit` bytes
constexpr int READ_STOPPED = 3;    // `stopped` turned true while waiting

// Reads the whole of the file at `path` ("-": standard input) into `text`,
// at most `limit` bytes. A wait for input (a terminal, a pipe, a FIFO with no
// writer yet) asks `stopped` about every 100 ms and ends when it says so.
// Windows reads without that check.
int read_whole_input(const std::string& path, std::size_t limit, bool (*stopped)(), std::string& text,
                     std::string& error);

// A process that holds a UDP or TCP port.
struct PortHolder {
    unsigned pid = 0;
    std::string name;  // its command name ("python3"; on Windows its program file, "python.exe")
};

// The processes that hold UDP `port` on IPv4, as far as this user may see
// them; empty when none can be seen. Linux reads /proc/net/udp and the
// processes' open files; Windows asks for the sockets' owners
// (GetExtendedUdpTable).
std::vector<PortHolder> udp_port_holders(std::uint16_t port);

// The processes that listen on TCP `port` (IPv4 or IPv6, any address), as
// far as this user may see them; empty when none can be seen. Linux reads
// /proc/net/tcp, /proc/net/tcp6 and the processes' open files; Windows asks
// for the listeners' owners (GetExtendedTcpTable).
std::vector<PortHolder> tcp_port_holders(std::uint16_t port);

// A page on disk that sends the browser on to an address with a secret in
// it, so that the address goes on no command line (any local user may read
// those). Remove it with remove_browser_page once the secret is void.
struct BrowserPage {
    std::string path;       // the page, once written
    std::string directory;  // a private directory made for it, removed with it; empty when none was
};

// The page's HTML: a redirect to `url`, and a link to it.
std::string browser_page_html(const std::string& url);

// Starts the desktop's browser on `url`, without a shell, through the page
// written by write_browser_page. On Linux, when a display is set: the page
// opened by xdg-open. On Windows: the page opened by the handler of .html
// files (ShellExecute), the shell's default browser.
// Returns 0 once it is started, or non-zero with `error` saying why not.
int open_in_browser(const std::string& url, BrowserPage& page, std::string& error);

// Removes the page and the directory made for it; nothing when there is none.
void remove_browser_page(BrowserPage& page);

// Writes the page for `url` where only this user may read it. Linux: mode
// 0600, in the user's runtime directory ($XDG_RUNTIME_DIR, when it is a
// directory of this user's that no one else may enter), else in a directory
// of mode 0700 made in the temporary one ($TMPDIR or /tmp). Windows: a new
// file in the user's own temporary folder (GetTempPath: %TEMP% in the user's
// profile, which other users may not read). Returns 0, or non-zero with `error`.
int write_browser_page(const std::string& url, BrowserPage& page, std::string& error);

#ifndef _WIN32

// Starts `program` with the page's path as its one argument, and reaps it
// whenever it ends. Returns 0 once it is started, or non-zero with `error`.
int open_page_with(const std::string& program, const BrowserPage& page, std::string& error);
#endif

// Asks `on_close` to stop the program when its console window is closed,
// the user logs off or the system shuts down, and keeps the process alive
// until the program ends by itself (Windows grants about five seconds, then
// ends it). Nothing on POSIX, where a closed terminal sends SIGHUP.
// `on_close` must be safe to call from another thread.
void catch_console_close(void (*on_close)());

// Stops catch_console_close's handling.
void release_console_close();

// A socket of the system: a file descriptor on POSIX, a SOCKET on Windows.
using NativeSocket = asio::ip::udp::socket::native_handle_type;

// Waits up to `timeout` until `socket` can be read (`for_writing`: written).
// Returns 1 when it can (a hang-up or an error too: the read or write that
// follows tells), 0 when the time ran out, -1 when the wait failed.
int wait_on_socket(NativeSocket socket, bool for_writing, std::chrono::milliseconds timeout);

// Waits up to `timeout` until one of `sockets` can be read; `ready` gets one
// flag per socket (a hang-up or an error counts as ready). Returns how many
// are ready, 0 when the time ran out, -1 when the wait failed.
int wait_on_sockets(const std::vector<NativeSocket>& sockets, std::vector<bool>& ready,
                    std::chrono::milliseconds timeout);

// One recv or send, retried when a signal interrupts it; sending never raises
// SIGPIPE. The system's result: the bytes moved, 0 at the peer's end (reads), -1 on error.
std::ptrdiff_t receive_from_socket(NativeSocket socket, char* data, std::size_t size);
std::ptrdiff_t send_on_socket(NativeSocket socket, const char* data, std::size_t size);

// Ends this side's sending on a connection: the peer reads its end.
void end_socket_sending(NativeSocket socket);

// Shuts a connection down both ways and closes its socket.
void close_connection(NativeSocket socket);

// The socket's own address (`peer`: the other end's) as IP text and port;
// both left as they are when the system does not tell.
void socket_address(NativeSocket socket, bool peer, std::string& ip, int& port);

// Before bind: a listening TCP socket that has its port alone, so that a
// second server binding the same port fails. POSIX: SO_REUSEADDR only (a
// restart binds despite connections in TIME_WAIT; no SO_REUSEPORT, which
// would share the port). Windows: SO_EXCLUSIVEADDRUSE (SO_REUSEADDR would let
// another socket take the port over).
void claim_port_alone(NativeSocket socket);

// One network interface of the host, up or down, with its IPv4 addresses:
// what doctor reports of each link, and every address this PC holds.
struct LinkState {
    std::string name;
    unsigned index = 0;
    bool up = false;       // administratively up (IFF_UP)
    bool carrier = false;  // the link is there: a cable, a far end (IFF_LOWER_UP or IFF_RUNNING)
    bool loopback = false;
    bool known = true;  // false where the system does not tell up and carrier
    struct Address {
        asio::ip::address_v4 address;
        asio::ip::address_v4 mask;  // 0.0.0.0 when the system does not tell it
    };
    std::vector<Address> addresses;
};

// Every link of the host in the kernel's order, loopback included, with its
// IPv4 addresses. Linux reads rtnetlink; Windows lists its adapters
// (GetAdaptersAddresses), each by its friendly name, up (Windows lists no
// adapter switched off) with a carrier when its operational status is up.
// Empty when the query fails. Never throws.
std::vector<LinkState> list_links();

// The profiles of a host firewall that decides by the network's category,
// as bits (Windows Firewall's NET_FW_PROFILE2_*).
constexpr unsigned PROFILE_DOMAIN = 1;
constexpr unsigned PROFILE_PRIVATE = 2;
constexpr unsigned PROFILE_PUBLIC = 4;

// The category a network was given, which picks the firewall's profile.
enum class NetworkCategory { unknown, public_network, private_network, domain };

// One inbound rule of the firewall, as the system lists it.
struct FirewallRule {
    std::string name;
    bool enabled = false;
    bool allow = false;       // allow, else block
    int protocol = 256;       // IANA number; 256: any
    std::string local_ports;  // "50002,50003", "50000-50010", "*" or "" (any)
    std::string application;  // a program's path; empty: every program
    unsigned profiles = 0;    // PROFILE_* bits
};

struct FirewallProfile {
    unsigned profile = 0;        // one PROFILE_* bit
    bool enabled = false;        // the firewall filters in it
    bool active = false;         // a network of this PC is in it now
    bool blocks_inbound = true;  // inbound traffic without a rule is dropped
};

// What the host firewall says, as far as it answers. `applies` is false
// where the system has no firewall that decides by program and category
// (Linux); `known` is false when it could not be asked, with `error`
// saying what could not be learnt.
struct FirewallState {
    bool applies = false;
    bool known = false;
    std::string error;
    std::string program;  // this program's path, as the rules name programs
    std::vector<FirewallProfile> profiles;
    std::vector<FirewallRule> rules;  // the inbound rules; none when they could not be listed
    bool rules_known = false;
};

// One interface's network category; `interface` is its name as list_links gives it.
struct InterfaceCategory {
    std::string interface;
    NetworkCategory category = NetworkCategory::unknown;
};

// The category of each connected network's interfaces, and whether the
// system has categories at all (`applies`: Windows' network list). Windows
// asks INetworkListManager through COM; `error` says what it could not learn.
struct NetworkCategories {
    bool applies = false;
    bool known = false;
    std::string error;
    std::vector<InterfaceCategory> interfaces;
};

// The firewall's state and inbound rules (Windows: INetFwPolicy2 through
// COM). Never throws; on Linux `applies` is false.
FirewallState read_firewall();

// The networks' categories (Windows: INetworkListManager). Never throws;
// on Linux `applies` is false.
NetworkCategories read_network_categories();

// True when `ports` (a rule's local ports: "50002,50003", "50000-50010",
// "*", "" for any) holds `port`.
bool ports_hold(const std::string& ports, std::uint16_t port);

// `text` with each %NAME% of this process's environment replaced by its
// value (Windows: ExpandEnvironmentStringsW), as the firewall reads a
// rule's program path; `text` itself when that fails, and on Linux.
std::string expanded_environment(const std::string& text);

// What expands a rule's program path before it is compared; tests hand in their own.
using PathExpander = std::string (*)(const std::string& text);

// The first enabled rule of `rules` that allows inbound UDP `port` to
// `program` (case aside: Windows' paths; the rule's path expanded by
// `expand`, since wf.msc stores "%ProgramFiles%\...") in one of `profiles`,
// or nullptr when none does. A block rule that matches wins over every
// allow rule, as in Windows Firewall: it is returned through `blocked`.
const FirewallRule* allowing_rule(const std::vector<FirewallRule>& rules, const std::string& program,
                                  std::uint16_t port, unsigned profiles, const FirewallRule** blocked,
                                  PathExpander expand = expanded_environment);

// The PROFILE_* bits in which the firewall drops inbound traffic that no
// rule lets in: those on, active, and blocking by default. When no profile
// is known to be active, every one that is on.
unsigned blocking_profiles(const FirewallState& firewall);

// The category `categories` gives `interface`; unknown when it gives none.
NetworkCategory category_of_interface(const NetworkCategories& categories, const std::string& interface);

// True when the firewall may drop inbound UDP `port` arriving on
// `interface` (a name of list_links): its network is Public, or a blocking
// profile has no rule that lets the port in for this program (or the rules
// could not be read). False where no such firewall applies (Linux) or it is
// off.
bool firewall_may_drop(const FirewallState& firewall, const NetworkCategories& categories,
                       const std::string& interface, std::uint16_t port);

// After a scan that heard nothing on the local addresses `silent` (dotted
// decimal): one line naming those the firewall may drop broadcasts to
// `port` on and pointing to "devipctl doctor", or empty (always on Linux,
// where nothing is asked).
std::string firewall_silence_hint(const std::vector<std::string>& silent, std::uint16_t port);

}  // namespace devip::platform
