// devipctl apply's CSV plan reader, on any bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ctl/core/plan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<devip::ctl::PlanRow> rows;
    std::vector<devip::ctl::PlanError> errors;
    const int parsed = devip::ctl::parse_plan(text, rows, errors);
    // A plan is read or refused with a reason, never both and never neither.
    if ((parsed == 0) != errors.empty()) {
        __builtin_trap();
    }
    if (parsed == 0) {
        devip::ctl::diff_plan(rows, devip::ctl::Hearing{});
    }
    return 0;
}
