#include "ctl/serve/serve_connection.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

namespace devip::ctl {

namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut in slices this long, so that a stopped server is seen at once.
constexpr std::chrono::milliseconds WAIT_SLICE{50};
// A thread with no connection for this long ends; the pool grows again on demand.
constexpr std::chrono::seconds IDLE_THREAD_LIFE{30};
// After an answer that left a body unread: what is still read, so that the
// client gets the answer instead of a reset.
constexpr std::size_t LINGER_BYTES = 65536;
constexpr std::chrono::milliseconds LINGER_TIME{500};

// Set by a handler when its answer is the connection's last.
thread_local bool answer_closes = false;

// One connection's socket for httplib: reads bounded by the request's
// deadline and byte limit, writes by httplib's write timeout.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(socket_t sock, const std::atomic<socket_t>& listening,
                     std::chrono::microseconds write_timeout, std::size_t byte_limit)
        : sock_(sock), listening_(listening), write_timeout_(write_timeout), byte_limit_(byte_limit) {}

    void begin_request(std::chrono::milliseconds deadline) {
        deadline_ = Clock::now() + deadline;
        received_ = 0;
    }
    // The request ran out of time or bytes, or the server stops: nothing more is read.
    bool cut() const { return cut_; }

    bool is_readable() const override { return begin_ < end_ || wait(false, deadline_); }
    bool is_writable() const override { return wait(true, Clock::now() + write_timeout_); }

    ssize_t read(char* ptr, size_t size) override {
        if (begin_ == end_) {
            if (cut_ || !wait(false, deadline_)) {
                cut_ = true;
                return -1;
            }
            const auto got = platform::receive_from_socket(sock_, buffer_.data(), buffer_.size());
            if (got <= 0) {
                return got;
            }
            received_ += static_cast<std::size_t>(got);
            if (received_ > byte_limit_) {
                cut_ = true;
                return -1;
            }
            begin_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        const std::size_t given = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_.data() + begin_, given);
        begin_ += given;
        return static_cast<ssize_t>(given);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) {
            return -1;
        }
        return platform::send_on_socket(sock_, ptr, size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        platform::socket_address(sock_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        platform::socket_address(sock_, false, ip, port);
    }
    socket_t socket() const override { return sock_; }

private:
    bool wait(bool for_writing, Clock::time_point until) const {
        for (;;) {
            if (listening_.load() == INVALID_SOCKET) {
                return false;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            const int ready = platform::wait_on_socket(sock_, for_writing, std::min(left, WAIT_SLICE));
            if (ready != 0) {
                return ready > 0;  // a hang-up too: the read or write that follows says so
            }
        }
    }

    socket_t sock_;
    const std::atomic<socket_t>& listening_;
    std::chrono::microseconds write_timeout_;
    std::size_t byte_limit_;
    Clock::time_point deadline_ = Clock::now();
    std::size_t received_ = 0;
    bool cut_ = false;
    std::array<char, 4096> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// httplib's task queue: a thread for each connection, up to `limit`, started
// when no idle one is left and ended after a while without work.
class ConnectionPool : public httplib::TaskQueue {
public:
    explicit ConnectionPool(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;
    ~ConnectionPool() override { shutdown(); }

    void enqueue(std::function<void()> task) override {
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
    void shutdown() override {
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
void linger(socket_t sock) {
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

}  // namespace

void PageServer::prepare() {
    const std::size_t limit = connection_limit;
    new_task_queue = [limit] { return new ConnectionPool(limit); };
    ::listen(svr_sock_, SOMAXCONN);
}

bool PageServer::process_and_close_socket(socket_t sock) {
    ConnectionStream stream(
        sock, svr_sock_,
        std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_),
        request_byte_limit);
    bool served = true;
    answer_closes = false;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
        // Waiting for the request counts against its deadline: an idle connection ends with it.
        stream.begin_request(request_deadline);
        if (!stream.is_readable()) {
            break;
        }
        bool closed = false;
        served = process_request(stream, left == 1, closed, nullptr);
        if (!served || closed || stream.cut() || answer_closes) {
            break;
        }
    }
    if (answer_closes && !stream.cut()) {
        linger(sock);
    }
    answer_closes = false;
    platform::close_connection(sock);
    return served;
}

void close_after_answer(httplib::Response& response) {
    response.set_header("Connection", "close");
    answer_closes = true;
}

}  // namespace devip::ctl
