#pragma once

// What the Windows side's files share: UTF-16 text, and the adapters'
// listing that the links and the network categories both read.

#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace devip::platform {

// UTF-8 from Windows' UTF-16, and back.
std::string narrow_text(const std::wstring& text);
std::wstring wide_text(const std::string& text);

// One adapter: its link and its name for the system ("{GUID}"), by which
// the network list names it.
struct Adapter {
    std::string id;
    LinkState link;
};

// Every adapter with its IPv4 addresses. Returns 0, or Windows' error.
int list_adapters(std::vector<Adapter>& adapters);

}  // namespace devip::platform
