// Which processes hold a UDP port: the socket's inode from /proc/net/udp (the
// caller's network namespace), then the processes whose open files name it.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/platform.hpp"

namespace devip::platform {

namespace {

constexpr int INODE_FIELD = 9;  // sl, local, remote, st, tx:rx, tr:when, retransmits, uid, timeout, inode

// The inodes of the IPv4 UDP sockets bound to `port`, on any address.
std::vector<std::string> socket_inodes(std::uint16_t port) {
    std::vector<std::string> inodes;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word && words.size() <= INODE_FIELD;) {
            words.push_back(word);
        }
        if (words.size() <= INODE_FIELD) {
            continue;
        }
        const auto colon = words[1].find(':');
        if (colon == std::string::npos) {
            continue;
        }
        unsigned long bound = 0;
        std::istringstream(words[1].substr(colon + 1)) >> std::hex >> bound;
        if (bound == port && words[INODE_FIELD] != "0") {
            inodes.push_back(words[INODE_FIELD]);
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

}  // namespace

std::vector<PortHolder> udp_port_holders(std::uint16_t port) {
    std::vector<PortHolder> holders;
    const auto inodes = socket_inodes(port);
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
        std::ifstream("/proc/" + pid + "/comm") >> name;
        holders.push_back({static_cast<unsigned>(std::stoul(pid)), name});
    }
    closedir(processes);
    return holders;
}

}  // namespace devip::platform
