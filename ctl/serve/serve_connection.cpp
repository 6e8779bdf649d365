#include "ctl/serve/serve_connection.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Waits are cut in slices this long, so that a stopped server is seen at once.
constexpr std::chrono::milliseconds WAIT_SLICE{50};

// Connections held before their first byte at most; a new one past it closes the oldest.
constexpr std::size_t WAITING_LIMIT = 4096;
// A thread with no connection for this long ends; the pool grows again on demand.
constexpr std::chrono::seconds IDLE_THREAD_LIFE{30};
// After an answer that left a body unread: what is still read, so that the
// client gets the answer instead of a reset.
constexpr std::size_t LINGER_BYTES = 65536;
constexpr std::chrono::milliseconds LINGER_TIME{500};
constexpr std::size_t RECEIVE_SIZE = 4096;
// Bytes received that the parser has not taken: a header and a read beyond it.
constexpr std::size_t PENDING_LIMIT = HEADER_BYTE_LIMIT + RECEIVE_SIZE;

// A thread for each connection, up to `limit`, started
// when no idle one is left and ended after a while without work.
class ConnectionPool {
public:
    explicit ConnectionPool(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;
    ~ConnectionPool() { shutdown(); }

    void enqueue(std::function<void()> task) {
        std::vector<std::thread> ended;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ended = take_ended();
            tasks_.push_back(std::move(task));
            if (!stopping_ && tasks_.size() > idle_ && threads_.size() < limit_) {
                const std::uint64_t id = next_id_++;
                threads_.emplace(id, std::thread([this, id] { work(id); }));
            } else {
                ready_.notify_one();
            }
        }
        join(ended);
    }

    // Serves what is queued, then ends every thread.
    void shutdown() {
        std::map<std::uint64_t, std::thread> threads;
        std::vector<std::thread> ended;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            threads.swap(threads_);
            ended = take_ended();
        }
        ready_.notify_all();
        for (auto& [id, thread] : threads) {
            thread.join();
        }
        join(ended);
    }

private:
    void work(std::uint64_t id) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            const bool woken =
                ready_.wait_for(lock, IDLE_THREAD_LIFE, [this] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (tasks_.empty()) {
                if (stopping_ || !woken) {
                    retire(id);
                    return;
                }
                continue;
            }
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    // Under the lock: a thread that ends hands its handle over to be joined.
    void retire(std::uint64_t id) {
        const auto found = threads_.find(id);
        if (found != threads_.end()) {
            ended_.push_back(std::move(found->second));
            threads_.erase(found);
        }
    }
    std::vector<std::thread> take_ended() {
        std::vector<std::thread> ended;
        ended.swap(ended_);
        return ended;
    }
    static void join(std::vector<std::thread>& threads) {
        for (auto& thread : threads) {
            thread.join();
        }
    }

    std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    std::map<std::uint64_t, std::thread> threads_;
    std::vector<std::thread> ended_;
    std::uint64_t next_id_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// Reads what the client still sends for a while, so that the answer reaches it
// before the close; a client that sends on is cut off after LINGER_TIME.
void linger(platform::NativeSocket sock) {
    platform::end_socket_sending(sock);
    std::array<char, 4096> scrap{};
    std::size_t drained = 0;
    const auto until = Clock::now() + LINGER_TIME;
    while (drained < LINGER_BYTES) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0 || platform::wait_on_socket(sock, false, left) <= 0) {
            return;
        }
        const auto got = platform::receive_from_socket(sock, scrap.data(), scrap.size());
        if (got <= 0) {
            return;
        }
        drained += static_cast<std::size_t>(got);
    }
}

// Waits until `sock` can be read (`for_writing`: written) or `until` passes
// or the server stops. Returns true when it can.
bool wait_until(platform::NativeSocket sock, bool for_writing, Clock::time_point until,
                const std::atomic<bool>& stopping) {
    for (;;) {
        if (stopping.load()) {
            return false;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const int ready = platform::wait_on_socket(sock, for_writing, std::min(left, WAIT_SLICE));
        if (ready != 0) {
            return ready > 0;  // a hang-up too: the read or write that follows says so
        }
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// %XX decoded (and in a query, + as a space); a % without two hex digits stays.
std::string decoded(const std::string& text, bool query) {
    std::string plain;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 2 < text.size() && hex_digit(text[at + 1]) >= 0 &&
            hex_digit(text[at + 2]) >= 0) {
            plain += static_cast<char>(hex_digit(text[at + 1]) * 16 + hex_digit(text[at + 2]));
            at += 2;
        } else {
            plain += query && text[at] == '+' ? ' ' : text[at];
        }
    }
    return plain;
}

void parse_query(const std::string& query, std::multimap<std::string, std::string>& params) {
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            const std::size_t equals = pair.find('=');
            params.emplace(
                decoded(pair.substr(0, equals), true),
                equals == std::string::npos ? std::string() : decoded(pair.substr(equals + 1), true));
        }
        start = end + 1;
    }
}

bool same_words(const std::string& left, const std::string& right) {
    return left.size() == right.size() && !NoCase()(left, right) && !NoCase()(right, left);
}

// One connection: its socket, the bytes received that the parser has not
// taken yet, and the deadline of the request being read.
class Connection {
public:
    Connection(asio::ip::tcp::socket& socket, const std::atomic<bool>& stopping)
        : socket_(socket), stopping_(stopping) {}

    void begin_request(std::chrono::milliseconds deadline) { deadline_ = Clock::now() + deadline; }
    // The request ran out of time, or the server stops: nothing more is read.
    bool cut() const { return cut_; }
    platform::NativeSocket native() { return socket_.native_handle(); }

    // Receives more bytes for the parser. Returns false at the deadline, a
    // stop, the end, an error, or with more pending than any header takes.
    bool receive() {
        if (pending_.size() + RECEIVE_SIZE > PENDING_LIMIT) {
            return false;
        }
        if (cut_ || !wait_until(native(), false, deadline_, stopping_)) {
            cut_ = true;
            return false;
        }
        const auto space = pending_.prepare(RECEIVE_SIZE);
        const auto got =
            platform::receive_from_socket(native(), static_cast<char*>(space.data()), space.size());
        if (got <= 0) {
            return false;
        }
        pending_.commit(static_cast<std::size_t>(got));
        return true;
    }

    // Sends all of `bytes` within WRITE_DEADLINE. Returns whether it did.
    bool send(const std::string& bytes) {
        const auto until = Clock::now() + WRITE_DEADLINE;
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            if (!wait_until(native(), true, until, stopping_)) {
                return false;
            }
            const auto put = platform::send_on_socket(native(), bytes.data() + sent, bytes.size() - sent);
            if (put <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(put);
        }
        return true;
    }

    // Feeds pending() to `parser` until `done` says so. Returns false when the
    // bytes end first or the parser refuses them (`error` says which).
    template <class Parser, class Done>
    bool feed(Parser& parser, Done done, boost::system::error_code& error) {
        for (;;) {
            if (done()) {
                return true;
            }
            if (pending_.size() > 0) {
                const std::size_t used = parser.put(pending_.data(), error);
                pending_.consume(used);
                if (error == http::error::need_more) {
                    error = {};
                } else if (error) {
                    return false;
                } else if (used > 0) {
                    continue;
                }
            }
            if (!receive()) {
                return false;
            }
        }
    }

private:
    asio::ip::tcp::socket& socket_;
    const std::atomic<bool>& stopping_;
    Clock::time_point deadline_ = Clock::now();
    bool cut_ = false;
    boost::beast::flat_buffer pending_;
};

// The answer as bytes: the server's headers, then the handler's, with its
// length (for HEAD too, without the body).
std::string answer_bytes(const WebHeaders& defaults, const WebResponse& response, unsigned version, bool head,
                         bool keep_alive) {
    http::response<http::string_body> answer;
    answer.version(version);
    answer.result(static_cast<unsigned>(response.status));
    for (const auto& [name, value] : defaults) {
        answer.set(name, value);
    }
    for (const auto& [name, value] : response.headers) {
        answer.set(name, value);
    }
    answer.body() = response.body;
    answer.keep_alive(keep_alive);
    answer.prepare_payload();
    if (head) {
        answer.body().clear();
    }
    std::ostringstream bytes;
    bytes << answer;
    return bytes.str();
}

WebResponse refusal(int status, const std::string& why) {
    WebResponse response;
    response.status = status;
    set_content(response, "{\"error\":\"" + why + "\"}", "application/json");
    response.close = true;
    return response;
}

using HeaderParser = http::request_parser<http::empty_body>;

// Answers one request whose headers are in `header`, on the last of the
// connection's turns when `last`. Returns whether the connection takes
// another; `linger` says whether to drain what the client still sends.
bool answer(const PageServer& server, Connection& connection, HeaderParser& header, bool last, bool& linger) {
    const auto& message = header.get();
    if (message.target().size() > TARGET_BYTE_LIMIT) {
        linger = true;
        connection.send(answer_bytes(server.default_headers,
                                     refusal(414, "the request's path and query are too long"),
                                     message.version(), false, false));
        return false;
    }
    WebRequest request;
    request.method = std::string(message.method_string());
    const std::string target(message.target());
    const std::size_t question = target.find('?');
    request.path = decoded(target.substr(0, question), false);
    if (question != std::string::npos) {
        parse_query(target.substr(question + 1), request.params);
    }
    for (const auto& field : message) {
        request.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    const unsigned version = message.version();
    const bool keep_alive = message.keep_alive();
    const bool head = request.method == "HEAD";
    const auto length = header.content_length();

    std::optional<http::request_parser<http::string_body>> body;
    bool whole = header.is_done();  // a request without a body is whole at once
    const BodyReader reader = [&](const BodyReceiver& receiver) {
        if (whole) {
            return true;
        }
        if (!body) {
            if (length && *length > server.body_limit) {
                return false;
            }
            // A client that waits for leave to send its body gets it once the guard let the request in.
            if (version == 11 && same_words(header_value(request, "Expect"), "100-continue") &&
                !connection.send("HTTP/1.1 100 Continue\r\n\r\n")) {
                return false;
            }
            body.emplace(std::move(header));
            body->body_limit(static_cast<std::uint64_t>(server.body_limit));
        }
        bool taken = true;
        boost::system::error_code error;
        const bool fed = connection.feed(
            *body,
            [&] {
                auto& piece = body->get().body();
                if (!piece.empty()) {
                    taken = receiver(piece.data(), piece.size());
                    piece.clear();
                }
                return !taken || body->is_done();
            },
            error);
        whole = fed && taken && body->is_done();
        return whole;
    };

    WebResponse response;
    try {
        if (!server.guard || server.guard(request, response) == Guarded::unhandled) {
            const std::string method = head ? "GET" : request.method;
            const auto route =
                std::find_if(server.routes.begin(), server.routes.end(), [&](const WebRoute& each) {
                    return each.method == method &&
                           std::regex_match(request.path, request.matches, each.pattern);
                });
            if (route == server.routes.end()) {
                response.status = 404;
            } else {
                route->handler(request, response, reader);
            }
        }
    } catch (const std::exception&) {
        response = refusal(500, "the server failed on this request");
    }
    const bool keep = keep_alive && !last && !response.close && whole && !connection.cut();
    linger = (response.close || !whole) && !connection.cut();
    return connection.send(answer_bytes(server.default_headers, response, version, head, keep)) && keep;
}

// Serves one connection's requests, up to REQUESTS_PER_CONNECTION, then closes it.
void serve_connection(const PageServer& server, asio::ip::tcp::socket& socket,
                      const std::atomic<bool>& stopping) {
    Connection connection(socket, stopping);
    bool drain = false;
    for (std::size_t left = REQUESTS_PER_CONNECTION; left > 0 && !stopping.load(); --left) {
        // Waiting for the request counts against its deadline: an idle connection ends with it.
        connection.begin_request(server.request_deadline);
        HeaderParser header;
        header.header_limit(static_cast<std::uint32_t>(HEADER_BYTE_LIMIT));
        header.body_limit(boost::none);  // each route caps its own body
        boost::system::error_code error;
        if (!connection.feed(
                header, [&header] { return header.is_header_done(); }, error)) {
            if (error) {
                const bool long_header = error == http::error::header_limit;
                const WebResponse refused = refusal(
                    long_header ? 431 : 400, long_header ? "the request's headers are too long"
                                                         : "the request is not HTTP as this server takes it");
                connection.send(answer_bytes(server.default_headers, refused, 11, false, false));
                drain = true;
            }
            break;
        }
        if (!answer(server, connection, header, left == 1, drain)) {
            break;
        }
        drain = false;
    }
    if (drain) {
        linger(connection.native());
    }
    asio::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

bool NoCase::operator()(const std::string& left, const std::string& right) const {
    return std::lexicographical_compare(
        left.begin(), left.end(), right.begin(), right.end(),
        [](unsigned char a, unsigned char b) { return std::tolower(a) < std::tolower(b); });
}

std::string header_value(const WebRequest& request, const std::string& name) {
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string() : found->second;
}

std::size_t header_count(const WebRequest& request, const std::string& name) {
    return request.headers.count(name);
}

std::string param_value(const WebRequest& request, const std::string& name) {
    const auto found = request.params.find(name);
    return found == request.params.end() ? std::string() : found->second;
}

void set_header(WebResponse& response, const std::string& name, const std::string& value) {
    response.headers.erase(name);
    response.headers.emplace(name, value);
}

void set_content(WebResponse& response, std::string body, const std::string& type) {
    response.body = std::move(body);
    set_header(response, "Content-Type", type);
}

void close_after_answer(WebResponse& response) { response.close = true; }

std::uint16_t PageServer::bind(const std::string& host, std::uint16_t port) {
    asio::error_code error;
    const auto address = asio::ip::make_address(host, error);
    if (error) {
        return 0;
    }
    const asio::ip::tcp::endpoint endpoint(address, port);
    acceptor_.open(endpoint.protocol(), error);
    if (error) {
        return 0;
    }
    platform::claim_port_alone(acceptor_.native_handle());
    acceptor_.bind(endpoint, error);
    if (!error) {
        // Connections that arrive together wait to be accepted rather than be refused.
        acceptor_.listen(asio::socket_base::max_listen_connections, error);
    }
    const auto bound = error ? asio::ip::tcp::endpoint() : acceptor_.local_endpoint(error);
    if (error) {
        acceptor_.close(error);
        return 0;
    }
    return bound.port();
}

void PageServer::serve() {
    running_ = true;
    {
        ConnectionPool pool(connection_limit);
        // Connections that have sent nothing yet wait here, without a thread:
        // idle ones, however many, must not take the threads that requests need.
        struct Waiting {
            std::shared_ptr<asio::ip::tcp::socket> socket;
            Clock::time_point since;
        };
        std::deque<Waiting> waiting;
        std::vector<platform::NativeSocket> watched;
        std::vector<bool> ready;
        const auto drop = [](Waiting& idle) {
            asio::error_code ignored;
            idle.socket->close(ignored);
        };
        while (!stopping_.load() && acceptor_.is_open()) {
            watched.assign(1, acceptor_.native_handle());
            for (const auto& idle : waiting) {
                watched.push_back(idle.socket->native_handle());
            }
            const int count = platform::wait_on_sockets(watched, ready, WAIT_SLICE);
            if (count < 0) {
                std::this_thread::sleep_for(WAIT_SLICE);
                continue;
            }
            const auto now = Clock::now();
            std::deque<Waiting> still;
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                if (ready[i + 1]) {
                    // Its first bytes (or its end) are there: a thread reads the request.
                    auto socket = waiting[i].socket;
                    pool.enqueue([this, socket] { serve_connection(*this, *socket, stopping_); });
                } else if (now - waiting[i].since >= request_deadline) {
                    drop(waiting[i]);  // silent for as long as a request may take
                } else {
                    still.push_back(std::move(waiting[i]));
                }
            }
            waiting.swap(still);
            if (!ready[0]) {
                continue;
            }
            auto socket = std::make_shared<asio::ip::tcp::socket>(context_);
            asio::error_code error;
            acceptor_.accept(*socket, error);
            if (error) {
                continue;
            }
            if (waiting.size() >= WAITING_LIMIT) {
                drop(waiting.front());  // the oldest of the silent makes room
                waiting.pop_front();
            }
            waiting.push_back({std::move(socket), now});
        }
        for (auto& idle : waiting) {
            drop(idle);
        }
    }
    asio::error_code ignored;
    acceptor_.close(ignored);
    running_ = false;
}

}  // namespace devip::ctl
