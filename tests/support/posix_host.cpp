/*
 * Answers with a constant host kind and getpid(), with no probing at run time.
 */
#include <unistd.h>

#include "support/test_support.hpp"

namespace devip::testing {

TestHost test_host() { return TestHost::POSIX; }

unsigned this_process_id() { return static_cast<unsigned>(getpid()); }

}  // namespace devip::testing
