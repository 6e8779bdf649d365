// Which processes hold a port: the sockets' inodes from /proc/net/udp or
// /proc/net/tcp and tcp6 (the caller's network namespace), then the processes
// whose open files name one of them.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "platform/platform.hpp"

namespace devip::platform {

namespace {

// sl, local, remote, st, tx:rx, tr:when, retransmits, uid, timeout, inode
constexpr int LOCAL_FIELD = 1;
constexpr int STATE_FIELD = 3;
constexpr int INODE_FIELD = 9;
constexpr const char* ANY_STATE = "";
constexpr const char* TCP_LISTEN = "0A";

// The inodes of the sockets in `tables` bound to `port` on any address, in
// `state` (ANY_STATE: every one).
std::vector<std::string> socket_inodes(std::initializer_list<const char*> tables, std::uint16_t port,
                                       const std::string& state) {
    std::vector<std::string> inodes;
    for (const char* path : tables) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::vector<std::string> words;
            for (std::string word; fields >> word && words.size() <= INODE_FIELD;) {
                words.push_back(word);
            }
            if (words.size() <= INODE_FIELD || (!state.empty() && words[STATE_FIELD] != state)) {
                continue;
            }
            // An IPv6 address is 32 hex digits without colons: the only colon comes before the port.
            const auto colon = words[LOCAL_FIELD].find(':');
            if (colon == std::string::npos) {
                continue;
            }
            unsigned long bound = 0;
            std::istringstream(words[LOCAL_FIELD].substr(colon + 1)) >> std::hex >> bound;
            if (bound == port && words[INODE_FIELD] != "0") {
                inodes.push_back(words[INODE_FIELD]);
            }
        }
    }
    return inodes;
}

// Whether one of process `pid`'s open files is a socket of `inodes`.
bool holds_one_of(const std::string& pid, const std::vector<std::string>& inodes) {
    const std::string folder = "/proc/" + pid + "/fd";
    DIR* files = opendir(folder.c_str());
    if (files == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent* entry = readdir(files)) {
        char target[64] = {};
        const std::string path = folder + "/" + entry->d_name;
        const ssize_t size = readlink(path.c_str(), target, sizeof target - 1);
        if (size <= 0) {
            continue;
        }
        const std::string text(target, static_cast<std::size_t>(size));
        if (text.rfind("socket:[", 0) == 0 &&
            std::find(inodes.begin(), inodes.end(), text.substr(8, text.size() - 9)) != inodes.end()) {
            found = true;
            break;
        }
    }
    closedir(files);
    return found;
}

// The processes whose open files name one of `inodes`.
std::vector<PortHolder> holders_of(const std::vector<std::string>& inodes) {
    std::vector<PortHolder> holders;
    if (inodes.empty()) {
        return holders;
    }
    DIR* processes = opendir("/proc");
    if (processes == nullptr) {
        return holders;
    }
    while (const dirent* entry = readdir(processes)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
            !holds_one_of(pid, inodes)) {
            continue;
        }
        std::string name;
        std::ifstream comm("/proc/" + pid + "/comm");
        std::getline(comm, name);  // a name may hold spaces
        holders.push_back({static_cast<unsigned>(std::stoul(pid)), name});
    }
    closedir(processes);
    return holders;
}

}  // namespace

std::vector<PortHolder> udp_port_holders(std::uint16_t port) {
    return holders_of(socket_inodes({"/proc/net/udp"}, port, ANY_STATE));
}

std::vector<PortHolder> tcp_port_holders(std::uint16_t port) {
    return holders_of(socket_inodes({"/proc/net/tcp", "/proc/net/tcp6"}, port, TCP_LISTEN));
}

}  // namespace devip::platform
