#pragma once

// How serve's HTTP server holds its connections. httplib alone gives each
// connection one of a few threads for as long as the client keeps sending a
// byte now and then, so a handful of slow clients would freeze the page. Here
// a connection gets a thread of its own from a pool that grows on demand (up
// to a limit), and each request must arrive whole, headers and body, within a
// deadline counted from the moment the connection is ready for it.

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace devip::ctl {

constexpr std::chrono::milliseconds REQUEST_DEADLINE{5000};
constexpr std::size_t CONNECTION_LIMIT = 256;      // served at once; more wait for a thread
constexpr std::size_t REQUEST_BYTE_LIMIT = 65536;  // headers and body of one request

class PageServer : public httplib::Server {
public:
    std::chrono::milliseconds request_deadline = REQUEST_DEADLINE;
    std::size_t connection_limit = CONNECTION_LIMIT;
    std::size_t request_byte_limit = REQUEST_BYTE_LIMIT;

    // Takes the settings above, and lets connections that arrive together
    // wait to be accepted rather than be refused. Call between bind and listen.
    void prepare();

private:
    bool process_and_close_socket(socket_t sock) override;
};

// A handler's answer leaves the request's body unread: the connection ends
// after this answer instead of reading the rest as the next request.
void close_after_answer(httplib::Response& response);

}  // namespace devip::ctl
