// The page's change: any bytes as a request body, read as JSON and checked
// into a change as the server does before anything is queued (no device
// heard, no address of this PC).

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "ctl/core/input.hpp"
#include "ctl/serve/serve_http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded()) {
        return 0;
    }
    devip::ctl::ChangeRequest request;
    std::string error;
    const int parsed =
        devip::ctl::parse_web_change(body, devip::ctl::ChangeRequest{}, {}, {}, request, error);
    // Taken, a change names a device by UID and, unless it turns DHCP on,
    // carries a contiguous mask; refused, it says why.
    if (parsed == 0) {
        if (!request.target.by_uid || (request.action != devip::ctl::Action::dhcp_on &&
                                       !devip::ctl::is_contiguous_mask(request.mask))) {
            __builtin_trap();
        }
    } else if (parsed != 1 || error.empty()) {
        __builtin_trap();
    }
    return 0;
}
