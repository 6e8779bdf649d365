// `devipctl serve` where no HTTP server library was found at build time (the
// Windows build): it says so, and nothing else of devipctl changes.

#include <ostream>

#include "ctl/core/scan.hpp"
#include "ctl/serve/serve.hpp"

namespace devip::ctl {

int run_serve(const ServeRequest&, std::ostream&, std::ostream& err) {
    err << "devipctl: serve is not available in this build (it was built without Boost.Beast)" << std::endl;
    return EXIT_ENVIRONMENT;
}

}  // namespace devip::ctl
