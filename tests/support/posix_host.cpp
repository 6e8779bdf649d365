#include "support/test_support.hpp"

namespace devip::testing {

TestHost test_host() { return TestHost::POSIX; }

}  // namespace devip::testing
