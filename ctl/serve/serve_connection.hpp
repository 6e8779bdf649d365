#pragma once

// How serve speaks HTTP: Boost.Beast's parser and serializer, fed from the
// platform's stream sockets, which serve owns (bring your own I/O). Each
// connection gets a thread of its own from a pool that grows on demand (up
// to a limit), so slow clients hold no thread a request needs; each request
// must arrive whole, headers and body, within a deadline counted from the
// moment the connection is ready for it; Beast's parser bounds the headers'
// bytes, and a body is read only as far as its handler takes it.

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace devip::ctl {

constexpr std::chrono::milliseconds REQUEST_DEADLINE{5000};
constexpr std::size_t CONNECTION_LIMIT = 256;     // served at once; more wait for a thread
constexpr std::size_t HEADER_BYTE_LIMIT = 65536;  // a request's line and headers
// A request's path and query (the page's are a few dozen bytes): std::regex,
// which matches the path against the routes, recurses for each character,
// and a thread's stack is 1 MiB on Windows.
constexpr std::size_t TARGET_BYTE_LIMIT = 2048;
constexpr std::size_t REQUESTS_PER_CONNECTION = 5;
constexpr std::chrono::milliseconds WRITE_DEADLINE{5000};  // for each answer

// Header names compare in any case.
struct NoCase {
    bool operator()(const std::string& left, const std::string& right) const;
};
using WebHeaders = std::multimap<std::string, std::string, NoCase>;

struct WebRequest {
    std::string method;
    std::string path;  // decoded, without the query
    WebHeaders headers;
    std::multimap<std::string, std::string> params;  // the query, decoded
    std::smatch matches;                             // the route's groups, in `path`
};

struct WebResponse {
    int status = 200;
    WebHeaders headers;
    std::string body;
    bool close = false;  // the connection ends after this answer
};

// The first value of header `name`; empty when there is none.
std::string header_value(const WebRequest& request, const std::string& name);
// How often header `name` was given.
std::size_t header_count(const WebRequest& request, const std::string& name);
// The first value of query parameter `name`; empty when there is none.
std::string param_value(const WebRequest& request, const std::string& name);

// Sets header `name` to `value` alone.
void set_header(WebResponse& response, const std::string& name, const std::string& value);
// The answer's body and its Content-Type.
void set_content(WebResponse& response, std::string body, const std::string& type);

// A handler's answer leaves the request's body unread: the connection ends
// after this answer instead of reading the rest as the next request.
void close_after_answer(WebResponse& response);

// Takes a piece of the body; false stops the reading.
using BodyReceiver = std::function<bool(const char* data, std::size_t size)>;
// Reads the request's body piece by piece. Returns true when it arrived whole
// and every piece was taken.
using BodyReader = std::function<bool(const BodyReceiver& receiver)>;
using WebHandler = std::function<void(const WebRequest&, WebResponse&, const BodyReader&)>;

enum class Guarded { handled, unhandled };
// Sees every request once its headers are in: `handled` answers it as the guard left `response`.
using WebGuard = std::function<Guarded(const WebRequest&, WebResponse&)>;

struct WebRoute {
    std::string method;  // a GET route answers HEAD too
    std::regex pattern;  // matched against the whole path
    WebHandler handler;
};

class PageServer {
public:
    std::chrono::milliseconds request_deadline = REQUEST_DEADLINE;
    std::size_t connection_limit = CONNECTION_LIMIT;
    WebGuard guard;
    WebHeaders default_headers;  // on every answer
    std::vector<WebRoute> routes;

    // No body beyond this is read, whatever its handler takes.
    std::size_t body_limit = std::size_t{1} << 20U;

    PageServer() = default;
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Binds host:port (0: a free one), alone, and listens. Returns the port, or 0.
    std::uint16_t bind(const std::string& host, std::uint16_t port);
    // Accepts and hands each connection to a thread until stop; returns once
    // every connection has ended.
    void serve();
    // Makes serve return, even before it has begun; connections end within a moment.
    void stop() { stopping_ = true; }
    bool is_running() const { return running_.load(); }

private:
    asio::io_context context_;
    asio::ip::tcp::acceptor acceptor_{context_};
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
};

}  // namespace devip::ctl
