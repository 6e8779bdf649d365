// devip._devip: devipctl's engine for Python. Each call checks its words as
// devipctl does, then runs devipctl's own command function on a worker
// thread of its own while the calling thread waits with the GIL released,
// looking for Ctrl-C every few milliseconds: a KeyboardInterrupt asks the
// run to stop (the engine's stop: what is in flight finishes) and is raised
// once the run has ended. Results cross as devipctl's JSON records, as text;
// the pure-Python layer (devip/__init__.py) makes types and exceptions of them.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "ctl/core/apply.hpp"
#include "ctl/core/change_check.hpp"
#include "ctl/core/change_run.hpp"
#include "ctl/core/report.hpp"
#include "ctl/core/scan.hpp"
#include "ctl/core/vocabulary.hpp"
#include "ctl/core/watch.hpp"

namespace py = pybind11;

namespace devip::ctl {

namespace {

constexpr auto SIGNAL_CHECK = std::chrono::milliseconds(50);  // how soon Ctrl-C is seen

// Lines written to a stream, queued for the waiting thread; any thread may write.
class LineQueue : public std::streambuf {
public:
    LineQueue(std::mutex& lock, std::condition_variable& changed) : lock_(lock), changed_(changed) {}

    // The complete lines so far, taken off the queue.
    std::deque<std::string> take() {
        std::deque<std::string> taken;
        taken.swap(lines_);
        return taken;
    }
    bool empty() const { return lines_.empty(); }
    // The line at the front, taken off; the queue must not be empty.
    std::string pop() {
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }
    // A last line without its newline, as a line.
    void flush_partial() {
        if (!partial_.empty()) {
            lines_.push_back(std::move(partial_));
            partial_.clear();
        }
    }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            const char ch = traits_type::to_char_type(c);
            xsputn(&ch, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        const std::lock_guard<std::mutex> guard(lock_);
        bool whole = false;
        for (std::streamsize i = 0; i < size; ++i) {
            if (data[i] == '\n') {
                lines_.push_back(std::move(partial_));
                partial_.clear();
                whole = true;
            } else {
                partial_ += data[i];
            }
        }
        if (whole) {
            changed_.notify_all();
        }
        return size;
    }

private:
    std::mutex& lock_;
    std::condition_variable& changed_;
    std::string partial_;
    std::deque<std::string> lines_;
};

// One run of a command on a worker thread: its output lines, its messages,
// its exit status, and the stop that the waiting side may ask for.
class Run {
public:
    using Body = std::function<int(std::ostream& out, std::ostream& err, const StopCheck& stop)>;

    explicit Run(Body body) : out_buffer_(lock_, changed_), err_buffer_(lock_, changed_) {
        worker_ = std::thread([this, body = std::move(body)] {
            std::ostream out(&out_buffer_);
            std::ostream err(&err_buffer_);
            const int status = body(out, err, [this] { return stop_.load(); });
            const std::lock_guard<std::mutex> guard(lock_);
            out_buffer_.flush_partial();
            err_buffer_.flush_partial();
            status_ = status;
            ended_ = true;
            changed_.notify_all();
        });
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() { finish(); }

    // Asks the run to stop and waits for it; safe to call again. Releases the GIL when it holds it.
    void finish() {
        stop_.store(true);
        if (!worker_.joinable()) {
            return;
        }
        if (PyGILState_Check() != 0) {
            const py::gil_scoped_release release;
            worker_.join();
        } else {
            worker_.join();
        }
    }

    // The next output line, or None once the run has ended and every line is
    // taken. Waits with the GIL released; Ctrl-C stops the run, waits for it
    // and raises KeyboardInterrupt.
    py::object next_line() {
        for (;;) {
            std::string line;
            bool have = false;
            bool ended = false;
            {
                const py::gil_scoped_release release;
                std::unique_lock<std::mutex> held(lock_);
                changed_.wait_for(held, SIGNAL_CHECK, [this] { return !out_buffer_.empty() || ended_; });
                if (!out_buffer_.empty()) {
                    line = out_buffer_.pop();
                    have = true;
                } else {
                    ended = ended_;
                }
            }
            if (have) {
                return py::str(line);
            }
            if (ended) {
                return py::none();
            }
            check_signals();
        }
    }

    // Waits for the whole run as next_line does; returns (status, output lines, messages).
    py::tuple result() {
        for (;;) {
            {
                const py::gil_scoped_release release;
                std::unique_lock<std::mutex> held(lock_);
                if (changed_.wait_for(held, SIGNAL_CHECK, [this] { return ended_; })) {
                    break;
                }
            }
            check_signals();
        }
        finish();
        std::vector<std::string> out;
        std::vector<std::string> err;
        {
            const std::lock_guard<std::mutex> guard(lock_);
            for (auto& line : out_buffer_.take()) {
                out.push_back(std::move(line));
            }
            for (auto& line : err_buffer_.take()) {
                err.push_back(std::move(line));
            }
        }
        return py::make_tuple(status_, out, err);
    }

    // The messages so far (the run's standard error), taken off.
    std::vector<std::string> messages() {
        const std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> err;
        for (auto& line : err_buffer_.take()) {
            err.push_back(std::move(line));
        }
        return err;
    }

    int status() {
        const std::lock_guard<std::mutex> guard(lock_);
        return ended_ ? status_ : -1;
    }

private:
    void check_signals() {
        if (PyErr_CheckSignals() != 0) {
            finish();
            throw py::error_already_set();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    LineQueue out_buffer_;
    LineQueue err_buffer_;
    std::atomic<bool> stop_{false};
    int status_ = 0;
    bool ended_ = false;
    std::thread worker_;
};

// Runs `body` to its end; (status, output lines, messages).
py::tuple run_to_end(Run::Body body) {
    Run run(std::move(body));
    return run.result();
}

// The body of a run of `command` on `request`, which gets the run's own stop.
template <typename Request, typename Command>
Run::Body with_stop(Request request, Command command) {
    return
        [request = std::move(request), command](std::ostream& out, std::ostream& err, const StopCheck& stop) {
            Request run = request;
            run.stop = stop;
            return command(run, out, err);
        };
}

// One change as devipctl's set-ip, set-root-ip and dhcp carry it out; its
// record and its line go to `out` as two lines once it was tried.
int change_run(const ChangeRequest& request, std::ostream& out, std::ostream& err) {
    ChangeOutcome change;
    const int status = run_change_outcome(request, change, err);
    if (stop_asked(request.stop)) {
        return EXIT_INTERRUPTED;
    }
    if (change.change.uid == 0 && change.orders.empty() && change.outcome == Outcome::not_started &&
        (status == EXIT_ENVIRONMENT || status == EXIT_USAGE)) {
        return status;  // the log or the interfaces: nothing was tried
    }
    nlohmann::ordered_json record = change_json(change);
    // The device's own status byte, for an exception's `status`.
    record["device_status"] = nullptr;
    for (const auto& order : change.orders) {
        if (order.action == change.decisive_action && order.report.replied) {
            record["device_status"] = order.report.status;
        }
    }
    out << json_text(record) << '\n' << change_text(change) << '\n';
    return status;
}

ChangeWords change_words(const std::string& target, const std::string& address, const std::string& mask,
                         bool verify, std::uint32_t verify_ms, std::uint32_t window_ms,
                         const std::vector<std::string>& interfaces, const std::string& log_path, bool force,
                         bool allow_link_local) {
    ChangeWords words;
    words.target = target;
    words.address = address;
    words.mask = mask;
    words.no_verify = !verify;
    words.verify_ms = verify_ms;
    words.window_ms = window_ms;
    words.interfaces = interfaces;
    words.log_path = log_path;
    words.force = force;
    words.allow_link_local = allow_link_local;
    return words;
}

Action action_of(const std::string& name) {
    if (name == "set_root_ip") {
        return Action::set_root_ip;
    }
    if (name == "dhcp_on") {
        return Action::dhcp_on;
    }
    if (name == "dhcp_off") {
        return Action::dhcp_off;
    }
    return Action::set_ip;
}

// Checks the words as devipctl does (nothing is sent when they are wrong), then
// carries the change out. (status, [record, line], messages).
py::tuple change(const std::string& action, const std::string& target, const std::string& address,
                 const std::string& mask, bool verify, std::uint32_t verify_ms, std::uint32_t window_ms,
                 const std::vector<std::string>& interfaces, const std::string& log_path, bool force,
                 bool allow_link_local) {
    ChangeRequest request;
    request.action = action_of(action);
    std::ostringstream refusal;
    const ChangeWords words = change_words(target, address, mask, verify, verify_ms, window_ms, interfaces,
                                           log_path, force, allow_link_local);
    if (check_change(words, request, refusal) != EXIT_OK) {
        std::vector<std::string> lines;
        std::istringstream said(refusal.str());
        for (std::string line; std::getline(said, line);) {
            lines.push_back(line);
        }
        return py::make_tuple(EXIT_USAGE, std::vector<std::string>{}, lines);
    }
    request.progress = false;
    request.json = true;
    return run_to_end(with_stop(request, change_run));
}

// Checks the words of a change and says why they are refused; empty when they are not.
std::string check_words(const std::string& action, const std::string& target, const std::string& address,
                        const std::string& mask) {
    ChangeRequest request;
    request.action = action_of(action);
    std::ostringstream refusal;
    check_change(
        change_words(target, address, mask, true, VERIFY_WINDOW_MS, LIST_WINDOW_MS, {}, "", false, false),
        request, refusal);
    return refusal.str();
}

py::tuple scan(std::uint32_t window_ms, std::size_t until, const std::vector<std::string>& interfaces) {
    ListRequest request;
    request.window_ms = window_ms;
    request.until = until;
    request.interfaces = interfaces;
    request.json = true;
    return run_to_end(with_stop(request, run_list));
}

py::tuple apply(const std::string& plan_path, const std::string& plan_text, std::size_t jobs, bool dry_run,
                const std::string& log_path, std::uint32_t window_ms, std::uint32_t verify_ms,
                const std::vector<std::string>& interfaces, bool force, bool allow_link_local) {
    ApplyRequest request;
    request.plan_path = plan_path.empty() ? "-" : plan_path;
    request.jobs = jobs;
    request.dry_run = dry_run;
    request.log_path = log_path;
    request.window_ms = window_ms;
    request.verify_ms = verify_ms;
    request.interfaces = interfaces;
    request.force = force;
    request.allow_link_local = allow_link_local;
    request.json = true;
    return run_to_end(
        with_stop(request, [plan_text](const ApplyRequest& run, std::ostream& out, std::ostream& err) {
            std::istringstream in(plan_text);
            return run_apply(run, in, out, err);
        }));
}

std::unique_ptr<Run> watch(std::uint32_t vanish_ms, const std::vector<std::string>& interfaces) {
    WatchRequest request;
    request.vanish_ms = vanish_ms;
    request.interfaces = interfaces;
    request.json = true;
    return std::make_unique<Run>(with_stop(request, run_watch));
}

}  // namespace

}  // namespace devip::ctl

PYBIND11_MODULE(_devip, module) {
    using namespace devip::ctl;
    module.doc() = "devipctl's engine; use the devip package, which wraps it.";
    module.def("scan", &scan, py::arg("window_ms"), py::arg("until"), py::arg("interfaces"),
               "(status, [device_list record], messages)");
    module.def("change", &change, py::arg("action"), py::arg("target"), py::arg("address"), py::arg("mask"),
               py::arg("verify"), py::arg("verify_ms"), py::arg("window_ms"), py::arg("interfaces"),
               py::arg("log"), py::arg("force"), py::arg("allow_link_local"),
               "(status, [change record, change line], messages)");
    module.def("check_words", &check_words, py::arg("action"), py::arg("target"), py::arg("address"),
               py::arg("mask"), "why devipctl refuses these words; empty when it takes them");
    module.def("apply", &apply, py::arg("plan_path"), py::arg("plan_text"), py::arg("jobs"),
               py::arg("dry_run"), py::arg("log"), py::arg("window_ms"), py::arg("verify_ms"),
               py::arg("interfaces"), py::arg("force"), py::arg("allow_link_local"),
               "(status, records, messages)");
    py::class_<Run>(module, "Watch", "a running watch; next_line() gives its events' records")
        .def("next_line", &Run::next_line, "the next event record, or None once the watch has ended")
        .def("messages", &Run::messages, "what the watch said on its standard error so far")
        .def("status", &Run::status, "the exit status once ended, else -1")
        .def("close", &Run::finish, "stops the watch and waits for it");
    module.def("watch", &watch, py::arg("vanish_ms"), py::arg("interfaces"), "starts a watch");
    module.attr("VERIFY_WINDOW_MS") = VERIFY_WINDOW_MS;
    module.attr("LIST_WINDOW_MS") = LIST_WINDOW_MS;
    module.attr("VANISH_MS") = VANISH_MS;
    module.attr("APPLY_MAX_JOBS") = APPLY_MAX_JOBS;
    // devipctl version --json's record, from which the Python layer takes its words and defaults.
    module.attr("VOCABULARY_JSON") = json_text(vocabulary_json());
}
