// devip._devip: devipctl's engine for Python. Each call checks its words as
// devipctl does, then runs the engine's use case on a worker thread of its
// own while the calling thread waits with the GIL released, looking for
// Ctrl-C every few milliseconds. The first Ctrl-C asks the run to stop (what
// is in flight finishes), a second one ends the verifications under way at
// once, as devipctl's second signal does; KeyboardInterrupt is raised once
// the run has ended. The results are Python records built from the engine's
// structures, and a failure raises the exception of its exit status, made
// here, with what the run knows (the change, the device's status, the UID).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
constexpr const char* PREFIX = "devipctl: ";

// Text from the engine as Python text: bytes that are not UTF-8 (an
// interface's name) become U+FFFD, as in devipctl's JSON.
py::str text(const std::string& value) {
    return py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace"));
}

// A record of the engine as Python values: dicts, lists, str, int, float, bool, None.
py::object python_of(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::object: {
            py::dict dict;
            for (const auto& [key, item] : value.items()) {
                dict[text(key)] = python_of(item);
            }
            return dict;
        }
        case nlohmann::ordered_json::value_t::array: {
            py::list list;
            for (const auto& item : value) {
                list.append(python_of(item));
            }
            return list;
        }
        case nlohmann::ordered_json::value_t::string:
            return text(value.get_ref<const std::string&>());
        case nlohmann::ordered_json::value_t::boolean:
            return py::bool_(value.get<bool>());
        case nlohmann::ordered_json::value_t::number_integer:
            return py::int_(value.get<std::int64_t>());
        case nlohmann::ordered_json::value_t::number_unsigned:
            return py::int_(value.get<std::uint64_t>());
        case nlohmann::ordered_json::value_t::number_float:
            return py::float_(value.get<double>());
        default:
            return py::none();
    }
}

// The Python layer's record classes and the exceptions made here, kept for
// the process's life (never destroyed: the interpreter may be gone by then).
struct Classes {
    py::object device, change, plan_result, event, plan_row;
    py::object error, bad_input, not_found, refused, no_answer, not_verified, local_error;
};
Classes& classes() {
    static auto* kept = new Classes();
    return *kept;
}

// Raised with the exception already set in Python.
struct Raised {};

// Raises the exception of `status` with `message`; `extra` are its attributes
// (change, plan_result, status, result, uid). A stop raises KeyboardInterrupt.
[[noreturn]] void raise_status(int status, const std::string& message, const py::dict& extra = py::dict()) {
    if (status == EXIT_INTERRUPTED) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
    const Classes& known = classes();
    py::object cls = known.error;
    switch (status) {
        case EXIT_USAGE:
            cls = known.bad_input;
            break;
        case EXIT_NOT_FOUND:
            cls = known.not_found;
            break;
        case EXIT_REFUSED:
            cls = known.refused;
            break;
        case EXIT_NO_ANSWER:
            cls = known.no_answer;
            break;
        case EXIT_UNVERIFIED:
            cls = known.not_verified;
            break;
        case EXIT_ENVIRONMENT:
            cls = known.local_error;
            break;
        default:
            break;
    }
    // What to do next is the message's last line and an attribute of its own.
    py::dict arguments = extra;
    py::object advice = arguments.contains("advice") ? py::object(arguments["advice"]) : py::str("");
    if (arguments.contains("advice")) {
        PyDict_DelItemString(arguments.ptr(), "advice");
    }
    const std::string said = advice.cast<std::string>();
    const bool already = message.size() >= said.size() &&
                         message.compare(message.size() - said.size(), said.size(), said) == 0;
    py::object error = cls(text(already           ? message
                                : message.empty() ? said
                                                  : message + "\n" + said),
                           **arguments);
    error.attr("advice") = advice;
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw py::error_already_set();
}

[[noreturn]] void bad_input(const std::string& message) { raise_status(EXIT_USAGE, message); }

// The attributes of an exception that knows what to do next.
py::dict advised(const std::string& advice) {
    py::dict extra;
    if (!advice.empty()) {
        extra["advice"] = text(advice);
    }
    return extra;
}

// devipctl's messages without its name in front, one per line.
std::string words_of(const std::vector<std::string>& messages) {
    std::string words;
    for (const auto& line : messages) {
        const bool ours = line.rfind(PREFIX, 0) == 0;
        words +=
            (words.empty() ? "" : "\n") + (ours ? line.substr(std::char_traits<char>::length(PREFIX)) : line);
    }
    return words;
}

// A path or a name handed to the system as C text: a NUL would cut it short.
void refuse_nul(const char* what, const std::string& value) {
    if (value.find('\0') != std::string::npos) {
        bad_input(std::string(what) + " " + py::repr(text(value)).cast<std::string>() +
                  " holds a NUL character; nothing sent");
    }
}
void refuse_nul(const std::vector<std::string>& interfaces) {
    for (const auto& name : interfaces) {
        refuse_nul("interface", name);
    }
}

// Lines written to a stream, kept for the waiting thread; any thread may write.
class LineQueue : public std::streambuf {
public:
    explicit LineQueue(std::mutex& lock) : lock_(lock) {}

    // The lines so far (a last one without its newline too), taken off.
    std::vector<std::string> take() {
        const std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> taken(lines_.begin(), lines_.end());
        if (!partial_.empty()) {
            taken.push_back(std::move(partial_));
            partial_.clear();
        }
        lines_.clear();
        return taken;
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
        for (std::streamsize i = 0; i < size; ++i) {
            if (data[i] == '\n') {
                lines_.push_back(std::move(partial_));
                partial_.clear();
            } else {
                partial_ += data[i];
            }
        }
        return size;
    }

private:
    std::mutex& lock_;
    std::string partial_;
    std::deque<std::string> lines_;
};

// Makes a Python value of something the run gave; called with the GIL held.
using Item = std::function<py::object()>;

// What a run's body gets: where its items and messages go, and its stop and abort.
struct Sink {
    std::function<void(Item item)> give;
    std::ostream& err;
    StopCheck stop;
    StopCheck abort;
};

// One run of a use case on a worker thread: the items it gives, its
// messages, its exit status, and the stop and abort the waiting side asks for.
class Run {
public:
    using Body = std::function<int(const Sink& sink)>;

    explicit Run(Body body) : err_buffer_(message_lock_) {
        worker_ = std::thread([this, body = std::move(body)] {
            ProblemStream err(&err_buffer_);
            const Sink sink{[this](Item item) {
                                const std::lock_guard<std::mutex> guard(lock_);
                                items_.push_back(std::move(item));
                                changed_.notify_all();
                            },
                            err, [this] { return stop_.load(); }, [this] { return abort_.load(); }};
            const int status = body(sink);
            const std::lock_guard<std::mutex> guard(lock_);
            problems_ = std::move(err.problems);
            status_ = status;
            ended_ = true;
            changed_.notify_all();
        });
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() { close(); }

    // Asks the run to stop and waits for it; safe to call again. Releases the GIL when it holds it.
    void close() {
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

    // The next item as a Python value, or None once the run has ended and
    // every item is taken. Ctrl-C as the module's comment says.
    py::object next() {
        std::optional<Item> item;
        wait([this, &item] {
            if (!interrupt_ && !items_.empty()) {
                item = std::move(items_.front());
                items_.pop_front();
            }
            return item.has_value() || ended_;
        });
        if (item) {
            return (*item)();
        }
        raise_interrupt();
        return py::none();
    }

    // Waits for the run's end; its exit status. Raises KeyboardInterrupt after a Ctrl-C.
    int end() {
        wait([this] { return ended_; });
        close();
        raise_interrupt();
        return status_;
    }

    // Every item not yet taken, as Python values.
    std::vector<py::object> rest() {
        std::deque<Item> taken;
        {
            const std::lock_guard<std::mutex> guard(lock_);
            taken.swap(items_);
        }
        std::vector<py::object> values;
        for (auto& item : taken) {
            values.push_back(item());
        }
        return values;
    }

    // The messages so far (devipctl's standard error), taken off.
    std::vector<std::string> messages() { return err_buffer_.take(); }

    // What to do next after the last problem of the run, as devipctl says it; empty when none is known.
    std::string advice() {
        const std::lock_guard<std::mutex> guard(lock_);
        return problems_.empty() ? std::string() : problems_.back().advice;
    }

    int status() {
        const std::lock_guard<std::mutex> guard(lock_);
        return ended_ ? status_ : -1;
    }

private:
    // Waits with the GIL released until `ready` holds (asked under the lock).
    // The first Ctrl-C asks for a stop, the second for an abort; the wait
    // goes on until the run has let go of what it holds.
    template <typename Ready>
    void wait(Ready ready) {
        for (;;) {
            {
                const py::gil_scoped_release release;
                std::unique_lock<std::mutex> held(lock_);
                if (changed_.wait_for(held, SIGNAL_CHECK, ready)) {
                    return;
                }
            }
            if (PyErr_CheckSignals() != 0) {
                if (!interrupt_) {
                    interrupt_.emplace();  // takes the Python error
                    stop_.store(true);
                } else {
                    PyErr_Clear();
                    abort_.store(true);
                }
            }
        }
    }

    void raise_interrupt() {
        if (interrupt_) {
            py::error_already_set pending = std::move(*interrupt_);
            interrupt_.reset();
            throw pending;
        }
    }

    std::mutex lock_;
    std::mutex message_lock_;
    std::condition_variable changed_;
    std::deque<Item> items_;
    LineQueue err_buffer_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> abort_{false};
    std::optional<py::error_already_set> interrupt_;
    std::vector<Problem> problems_;  // kept by the run's standard error, once it has ended
    int status_ = 0;
    bool ended_ = false;
    std::thread worker_;
};

py::object pair_of(const nlohmann::ordered_json& settings) {
    if (settings.is_null()) {
        return py::none();
    }
    return py::make_tuple(text(settings.at("ip").get<std::string>()),
                          text(settings.at("mask").get<std::string>()));
}

py::tuple conflicts_of(const std::vector<Conflict>& conflicts) {
    py::list names;
    for (const auto& name : conflict_names(conflicts)) {
        names.append(text(name));
    }
    return py::tuple(names);
}

// A Change of the Python layer from the engine's outcome; `reason` in place
// of the record's when the change was not tried (the words that say why).
py::object change_of(const ChangeOutcome& change, const std::string& reason) {
    const nlohmann::ordered_json record = change_json(change);
    const bool tried = change.outcome != Outcome::not_started && change.outcome != Outcome::stopped &&
                       change.outcome != Outcome::not_found;
    return classes().change(
        py::arg("uid") = text(uid_text(change.change.uid)),
        py::arg("action") = python_of(record.at("action")), py::arg("ok") = outcome_ok(change),
        py::arg("verified") = python_of(record.at("verified")), py::arg("result") = change.result,
        py::arg("outcome") = text(outcome_name(change.outcome)),
        py::arg("before") = pair_of(record.at("before")), py::arg("after") = pair_of(record.at("after")),
        py::arg("interface") = change.interface.empty() ? py::object(py::none()) : text(change.interface),
        py::arg("elapsed_ms") = change.elapsed_ms,
        py::arg("reason") = tried || reason.empty() ? python_of(record.at("reason")) : text(reason),
        py::arg("record") = python_of(record), py::arg("advice") = text(change.advice));
}

// The device's own status byte of the order that decided a refusal, or None.
py::object device_status(const ChangeOutcome& change) {
    for (const auto& order : change.orders) {
        if (order.action == change.decisive_action && order.report.replied) {
            return py::int_(order.report.status);
        }
    }
    return py::none();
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
    if (name == "set_ip") {
        return Action::set_ip;
    }
    if (name == "set_root_ip") {
        return Action::set_root_ip;
    }
    if (name == "dhcp_on") {
        return Action::dhcp_on;
    }
    if (name == "dhcp_off") {
        return Action::dhcp_off;
    }
    PyErr_SetString(PyExc_ValueError, ("no such change: " + name).c_str());
    throw py::error_already_set();
}

// Checks the words as devipctl does (nothing is sent when they are wrong),
// carries the change out and returns its Change; with `check`, one that
// failed raises the exception of its exit status instead.
py::object change(const std::string& action, const std::string& target, const std::string& address,
                  const std::string& mask, bool verify, std::uint32_t verify_ms, std::uint32_t window_ms,
                  const std::vector<std::string>& interfaces, const std::string& log_path, bool check,
                  bool force, bool allow_link_local) {
    refuse_nul("log", log_path);
    refuse_nul(interfaces);
    ChangeRequest request;
    request.action = action_of(action);
    std::ostringstream refusal;
    if (check_change(change_words(target, address, mask, verify, verify_ms, window_ms, interfaces, log_path,
                                  force, allow_link_local),
                     request, refusal) != EXIT_OK) {
        std::vector<std::string> lines;
        std::istringstream said(refusal.str());
        for (std::string line; std::getline(said, line);) {
            lines.push_back(line);
        }
        bad_input(words_of(lines));
    }
    auto outcome = std::make_shared<ChangeOutcome>();
    auto tried = std::make_shared<bool>(false);
    Run run([request, outcome, tried](const Sink& sink) {
        ChangeRequest each = request;
        each.stop = sink.stop;
        each.abort = sink.abort;
        const int status = run_change_outcome(each, *outcome, sink.err);
        // The log or the interfaces: nothing was tried.
        *tried = !(outcome->change.uid == 0 && outcome->orders.empty() &&
                   outcome->outcome == Outcome::not_started &&
                   (status == EXIT_ENVIRONMENT || status == EXIT_USAGE));
        return status;
    });
    const int status = run.end();
    const std::string words = words_of(run.messages());
    if (!*tried) {
        raise_status(status, words, advised(run.advice()));
    }
    py::object result = change_of(*outcome, words);
    if (status == EXIT_OK || !check) {
        return result;
    }
    py::dict extra;
    extra["change"] = result;
    extra["advice"] = text(outcome->advice);
    if (status == EXIT_REFUSED) {
        extra["status"] = device_status(*outcome);
        extra["result"] = outcome->result;
    }
    if (status == EXIT_NOT_FOUND) {
        extra["uid"] = request.target.by_uid ? py::object(text(uid_text(request.target.uid))) : py::none();
    }
    raise_status(status, words.empty() ? change_text(*outcome) : words, extra);
}

// The devices heard in the window, as Device records; none heard: an empty list.
py::list scan(std::uint32_t window_ms, std::size_t until, const std::vector<std::string>& interfaces) {
    refuse_nul(interfaces);
    ListRequest request;
    request.window_ms = window_ms;
    request.until = until;
    request.interfaces = interfaces;
    Run run([request](const Sink& sink) {
        ListRequest each = request;
        each.stop = sink.stop;
        each.heard = [&sink](const Hearing& hearing, const std::vector<LocalInterface>& chosen) {
            const std::vector<HostAddress> host = host_addresses();
            const AddressIndex addresses = index_addresses(hearing.devices);
            for (const auto& device : sorted_devices(hearing, chosen)) {
                const LocalInterface& where = chosen.at(device.interface);
                const std::vector<Conflict> conflicts = device_conflicts(device, addresses, host);
                sink.give([device, where, conflicts] {
                    return classes().device(text(uid_text(device.uid)), text(format_ipv4(device.address)),
                                            text(format_ipv4(device.mask)), text(where.name),
                                            text(where.address), text(format_ipv4(where.mask)),
                                            conflicts_of(conflicts));
                });
            }
            sink.give([] { return py::object(py::none()); });  // the list was made
        };
        std::ostringstream unused;
        return run_list(each, unused, sink.err);
    });
    const int status = run.end();
    std::vector<py::object> items = run.rest();
    if (items.empty()) {
        raise_status(status == EXIT_OK ? EXIT_ENVIRONMENT : status, words_of(run.messages()),
                     advised(run.advice()));
    }
    items.pop_back();
    py::list devices;
    for (auto& device : items) {
        devices.append(device);
    }
    return devices;
}

// The plan as devipctl apply runs it; its PlanResult, or with `check` the
// exception of its exit status when it is not wholly ok.
py::object apply(const std::string& plan_path, const std::string& plan_text, std::size_t jobs, bool dry_run,
                 const std::string& log_path, std::uint32_t window_ms, std::uint32_t verify_ms,
                 const std::vector<std::string>& interfaces, bool check, bool force, bool allow_link_local) {
    refuse_nul("plan", plan_path);
    refuse_nul("log", log_path);
    refuse_nul(interfaces);
    ApplyRequest request;
    request.plan_path = plan_path.empty() ? "-" : plan_path;
    request.jobs = jobs;
    request.dry_run = dry_run;
    request.log_path = dry_run ? "" : log_path;
    request.window_ms = window_ms;
    request.verify_ms = verify_ms;
    request.interfaces = interfaces;
    request.force = force;
    request.allow_link_local = allow_link_local;
    Run run([request, plan_text](const Sink& sink) {
        ApplyRequest each = request;
        each.stop = sink.stop;
        each.abort = sink.abort;
        each.record = [&sink](const nlohmann::ordered_json& record) {
            sink.give([record] {
                return record.at("type") == "plan_row" ? classes().plan_row(python_of(record))
                                                       : python_of(record);
            });
        };
        std::istringstream in(plan_text);
        std::ostringstream unused;
        return run_apply(each, in, unused, sink.err);
    });
    const int status = run.end();
    std::vector<std::string> messages = run.messages();
    if (plan_path.empty()) {
        for (auto& line : messages) {
            if (line.rfind("-: ", 0) == 0) {
                line = "rows: " + line.substr(3);
            }
        }
    }
    std::vector<py::object> records = run.rest();
    if (records.empty() || !records.back().attr("get")("type").equal(py::str("summary"))) {
        raise_status(status == EXIT_OK ? EXIT_ENVIRONMENT : status, words_of(messages),
                     advised(run.advice()));
    }
    py::object summary = records.back();
    records.pop_back();
    py::list rows;
    for (auto& row : records) {
        rows.append(row);
    }
    py::object result = classes().plan_result(py::tuple(rows), summary, status, dry_run);
    if (status == EXIT_OK || !check) {
        return result;
    }
    // The rows that failed, each by its line, then the counts.
    std::string words;
    for (auto row : rows) {
        if (!row.attr("advice").cast<std::string>().empty()) {
            words +=
                "line " + py::str(row.attr("line")).cast<std::string>() + " " +
                row.attr("uid").cast<std::string>() + ": " +
                py::str(row.attr("outcome")).cast<std::string>() +
                (row.attr("reason").is_none() ? "" : " (" + row.attr("reason").cast<std::string>() + ")") +
                "; " + row.attr("advice").cast<std::string>() + "\n";
        }
    }
    const std::string messages_said = words_of(messages);
    words += messages_said.empty() ? "" : messages_said + "\n";
    std::string counts;
    for (const auto& [key, value] : summary["summary"].cast<py::dict>()) {
        counts += (counts.empty() ? "" : ", ") + py::str(key).cast<std::string>() + " " +
                  py::str(value).cast<std::string>();
    }
    words += counts;
    py::dict extra;
    extra["plan_result"] = result;
    if (status == EXIT_REFUSED) {
        extra["result"] = 0;
        for (auto row : rows) {
            if (py::object(row.attr("outcome")).equal(py::str(outcome_name(Outcome::refused)))) {
                extra["result"] = row.attr("result");
                break;
            }
        }
    }
    raise_status(status, words, extra);
}

// A running watch; next() gives its Events, then None once it has ended.
class Watch {
public:
    Watch(std::uint32_t vanish_ms, const std::vector<std::string>& interfaces) {
        refuse_nul(interfaces);
        WatchRequest request;
        request.vanish_ms = vanish_ms;
        request.interfaces = interfaces;
        run_ = std::make_unique<Run>([request](const Sink& sink) {
            WatchRequest each = request;
            each.stop = sink.stop;
            each.event = [&sink](const WatchEvent& event, const std::vector<LocalInterface>& chosen,
                                 const std::string& time) {
                sink.give([event, record = watch_json(event, chosen, time), time] {
                    return classes().event(python_of(record.at("event")), text(uid_text(event.device.uid)),
                                           text(format_ipv4(event.device.address)),
                                           text(format_ipv4(event.device.mask)),
                                           python_of(record.at("interface")), pair_of(record.at("previous")),
                                           text(time), conflicts_of(event.conflicts), python_of(record));
                });
            };
            std::ostringstream unused;
            return run_watch(each, unused, sink.err);
        });
    }

    py::object next() {
        py::object event = run_->next();
        if (event.is_none()) {
            const int status = run_->status();
            if (status != EXIT_OK && status != EXIT_INTERRUPTED) {
                raise_status(status, words_of(run_->messages()), advised(run_->advice()));
            }
        }
        return event;
    }
    void close() { run_->close(); }

private:
    std::unique_ptr<Run> run_;
};

// The exception classes, as the Python layer documents them.
void make_errors(py::module_& module) {
    const py::module_ builtins = py::module_::import("builtins");
    const py::object type = builtins.attr("type");
    Classes& known = classes();
    const auto make = [&](const char* name, py::tuple bases, int status, const char* doc) {
        py::dict space;
        space["__doc__"] = doc;
        space["__module__"] = "devip";
        space["exit_status"] = status;
        space["advice"] = "";
        py::object cls = type(name, bases, space);
        module.attr(name) = cls;
        return cls;
    };
    const auto method = [](py::handle cls, const char* name, py::cpp_function function) {
        py::setattr(cls, name, py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr())));
    };
    known.error = make("Error", py::make_tuple(py::handle(PyExc_Exception)), EXIT_REFUSED,
                       "A devip call failed; the message is devipctl's. ``exit_status`` is devipctl's exit "
                       "status, ``change`` the change as it ended (or None), ``plan_result`` an apply's "
                       "result (or None).");
    const py::object error = known.error;
    method(error, "__init__",
           py::cpp_function(
               [error](py::object self, py::object message, py::object change, py::object plan_result) {
                   py::module_::import("builtins").attr("super")(error, self).attr("__init__")(message);
                   self.attr("message") = message;
                   self.attr("change") = change;
                   self.attr("plan_result") = plan_result;
               },
               py::arg("self"), py::arg("message"), py::arg("change") = py::none(),
               py::arg("plan_result") = py::none()));
    known.bad_input = make(
        "BadInput", py::make_tuple(error, py::handle(PyExc_ValueError)), EXIT_USAGE,
        "An address, mask, UID, plan or argument was refused before anything was sent; ``reason`` says why.");
    py::setattr(known.bad_input, "reason",
                builtins.attr("property")(
                    py::cpp_function([](py::object self) { return self.attr("message"); }, py::arg("self"))));
    known.not_found = make("NotFound", py::make_tuple(error), EXIT_NOT_FOUND,
                           "The device was not heard within the window; nothing was sent. ``uid`` is the UID "
                           "looked for (None when the target was an address).");
    const py::object not_found = known.not_found;
    method(not_found, "__init__",
           py::cpp_function(
               [error](py::object self, py::object message, py::object change, py::object plan_result,
                       py::object uid) {
                   error.attr("__init__")(self, message, change, plan_result);
                   self.attr("uid") = uid;
               },
               py::arg("self"), py::arg("message"), py::arg("change") = py::none(),
               py::arg("plan_result") = py::none(), py::arg("uid") = py::none()));
    known.refused =
        make("Refused", py::make_tuple(error), EXIT_REFUSED,
             "The device answered a non-zero status. ``status`` is the device's status byte (None "
             "when unknown), ``result`` the numeric code (10063 + status).");
    method(known.refused, "__init__",
           py::cpp_function(
               [error](py::object self, py::object message, py::object change, py::object plan_result,
                       py::object status, py::object result) {
                   error.attr("__init__")(self, message, change, plan_result);
                   self.attr("status") = status;
                   self.attr("result") = result;
               },
               py::arg("self"), py::arg("message"), py::arg("change") = py::none(),
               py::arg("plan_result") = py::none(), py::arg("status") = py::none(), py::arg("result") = 0));
    known.no_answer = make("NoAnswer", py::make_tuple(error, py::handle(PyExc_TimeoutError)), EXIT_NO_ANSWER,
                           "The order was not delivered, or its reply was lost and the change not seen.");
    known.not_verified = make("NotVerified", py::make_tuple(error), EXIT_UNVERIFIED,
                              "The device confirmed the order but never announced the new settings.");
    known.local_error =
        make("LocalError", py::make_tuple(error, py::handle(PyExc_OSError)), EXIT_ENVIRONMENT,
             "This side could not listen or send: no interface, a port held, a log not writable.");
}

}  // namespace

}  // namespace devip::ctl

PYBIND11_MODULE(_devip, module) {
    using namespace devip::ctl;
    module.doc() = "devipctl's engine; use the devip package, which wraps it.";
    make_errors(module);
    module.def(
        "use_records",
        [](py::object device, py::object change, py::object plan_result, py::object event,
           py::object plan_row) {
            Classes& known = classes();
            known.device = std::move(device);
            known.change = std::move(change);
            known.plan_result = std::move(plan_result);
            known.event = std::move(event);
            known.plan_row = std::move(plan_row);
        },
        py::arg("device"), py::arg("change"), py::arg("plan_result"), py::arg("event"), py::arg("plan_row"),
        "the record classes that the calls return");
    module.def(
        "raise_status", [](int status, const std::string& message) { raise_status(status, message); },
        py::arg("status"), py::arg("message"), "raises the exception of devipctl's exit status");
    module.def("scan", &scan, py::arg("window_ms"), py::arg("until"), py::arg("interfaces"),
               "the devices heard, as Device records");
    module.def("change", &change, py::arg("action"), py::arg("target"), py::arg("address"), py::arg("mask"),
               py::arg("verify"), py::arg("verify_ms"), py::arg("window_ms"), py::arg("interfaces"),
               py::arg("log"), py::arg("check"), py::arg("force"), py::arg("allow_link_local"),
               "one change carried out, as a Change");
    module.def("apply", &apply, py::arg("plan_path"), py::arg("plan_text"), py::arg("jobs"),
               py::arg("dry_run"), py::arg("log"), py::arg("window_ms"), py::arg("verify_ms"),
               py::arg("interfaces"), py::arg("check"), py::arg("force"), py::arg("allow_link_local"),
               "a plan carried out, as a PlanResult");
    py::class_<Watch>(module, "Watch", "a running watch")
        .def(py::init<std::uint32_t, const std::vector<std::string>&>(), py::arg("vanish_ms"),
             py::arg("interfaces"), "starts a watch")
        .def("next", &Watch::next, "the next Event, or None once the watch has ended")
        .def("close", &Watch::close, "stops the watch and waits for it");
    module.attr("VERIFY_WINDOW_MS") = VERIFY_WINDOW_MS;
    module.attr("LIST_WINDOW_MS") = LIST_WINDOW_MS;
    module.attr("VANISH_MS") = VANISH_MS;
    module.attr("APPLY_MAX_JOBS") = APPLY_MAX_JOBS;
    // devipctl version --json's record, from which the Python layer takes its words and defaults.
    module.attr("VOCABULARY_JSON") = json_text(vocabulary_json());
    module.attr("VOCABULARY") = python_of(vocabulary_json());
}
