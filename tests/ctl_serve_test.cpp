// devipctl serve's HTTP layer, in process: the server on 127.0.0.1 with a
// free port, httplib's client, and a fake change in place of the network.
// What must hold: no token or a wrong one, a foreign Host, a change by GET,
// a change of a device that is already being changed, and invalid input:
// each refused, and the fake change never called. Connections too: slow or
// silent ones must neither hold the server nor stay past their deadline, and
// a body is capped whatever its framing (raw sockets send what httplib's
// client would not).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "ctl/core/plan.hpp"
#include "ctl/core/vocabulary.hpp"
#include "ctl/serve/serve_files.hpp"
#include "ctl/serve/serve_http.hpp"
#include "ctl/serve/serve_records.hpp"
#include "support/json_samples.hpp"

namespace devip::ctl {
namespace {

using devip::testing::sampled;

// Runs the serve HTTP layer against callbacks held in memory and compares statuses, headers and
// wording exactly. In the fixture, a posted change passes through prepare, which notes the request
// and may be held, and then through exchange, which notes the order and lets the board hear the
// new address; the finished record is read back over HTTP. These callbacks run on the service's
// threads, so they share `lock` and `seen` with the test's thread. Settings are changed before
// start(), and held changes are released before the service is stopped, since a stop waits for a
// running change. The tests outside the fixture call the token, bulk, staleness and forgetting
// functions directly.
const char* const UID = "a1b2c3d400000002";

// A TCP connection to the server, written and read byte for byte.
class RawConnection {
public:
    // Neither throws nor asserts: a socket that could not be made and a connect that was refused
    // both end as connected() == false, so a test checks that before it sends.
    explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The braces zero the whole structure, its padding included, before the three fields are
        // set.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Port and address go in network byte order: port 8080 is 0x1F90, stored as the bytes 1F
        // 90 on any host.
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The descriptor is checked first, so connect is not called with -1. A successful connect
        // means that the kernel completed the handshake; the server may not have accepted the
        // connection yet, which is why the tests with many connections pause before they measure.
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // The object owns its descriptor. A copy would close the same number a second time, perhaps
    // after the kernel had given it to another connection, so tests that keep many of these hold
    // them through unique_ptr.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection() {
        // Tests the descriptor and not `connected_`: a socket whose connect failed is still open
        // and has to be closed.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Tells how the connect in the constructor went and does not change afterwards. Whether the
    // server has closed since is learnt from read_to_close.
    bool connected() const { return connected_; }
    // Sends what it can; the server may close before it took everything.
    void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Sends `piece` again and again, up to `total` bytes, until a send fails
    // or stays blocked for `wait`. Returns the bytes the kernel took.
    std::size_t send_repeatedly(const std::string& piece, std::size_t total, std::chrono::seconds wait) {
        // The limit holds for a single send call, not for the whole loop, and stays set on the
        // socket afterwards. A `wait` of zero would mean no limit at all, as SO_SNDTIMEO reads a
        // zero time as "block without end".
        timeval limit{static_cast<time_t>(wait.count()), 0};
        (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::size_t sent = 0;
        // The total is compared before a send, so the count can pass it by less than one piece.
        // With 1009-byte pieces and a total of 67108864, the loop would end at 66511 sends,
        // 67109599 bytes.
        while (sent < total) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE would end the whole test process. If the kernel takes a part of the piece,
            // the next pass starts again from the piece's beginning: the count stays right, but
            // the stream is then not an exact repetition.
            const ssize_t size = ::send(fd_, piece.data(), piece.size(), MSG_NOSIGNAL);
            // A send that timed out and one on a connection the server closed end the loop alike.
            // The caller tells them apart with read_to_close. An empty piece would end it too,
            // with a count of 0.
            if (size <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(size);
        }
        return sent;
    }
    // Everything until the server closes, for up to `wait`; `closed` says whether it did.
    std::string read_to_close(std::chrono::milliseconds wait, bool& closed) {
        // Whatever has arrived is returned even when the wait runs out, so callers can call this
        // several times and append the results to get the whole answer.
        std::string got;
        closed = false;
        // One end for the whole call: data that keeps arriving does not prolong it. The steady
        // clock keeps a change of the system's time from shortening or stretching the wait.
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            pollfd watched{fd_, POLLIN, 0};
            // Waits in slices of 20 ms so that the end is looked at again even when nothing
            // arrives; a call can therefore last about 20 ms longer than `wait`. A poll
            // interrupted by a signal returns -1 and is simply tried again.
            if (::poll(&watched, 1, 20) <= 0) {
                continue;
            }
            char buffer[4096];
            // Poll has just reported the socket ready, so this does not block. An answer longer
            // than 4096 bytes is gathered over several passes.
            const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero is an orderly close, a negative result usually a reset, which a client may see
            // when the server closes with input still unread. Both count as closed, since the
            // tests ask whether the connection ended and not how.
            if (size <= 0) {
                closed = true;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(size));
        }
        return got;
    }

private:
    // Owned by this object; -1 when the socket could not be created.
    int fd_;
    bool connected_ = false;
};

// The status of an HTTP answer's first line, 0 when there is none.
int status_of(const std::string& answer) {
    // "HTTP/1.1 " is 9 characters and the status the next 3, hence the minimum of 12: "HTTP/1.1
    // 200 OK" gives substr(9, 3) = "200". Only the start of the text is looked at, so to read a
    // later answer the caller passes the text from that answer on.
    return answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str())
                                                                    : 0;
}

// A test gets its own instance, with a new service, token, board and counters. SetUp fills in the
// settings but does not start the server, which leaves a test room to replace a callback or lower
// a limit before it calls start(). Changes to the settings belong before that call.
class ServeHttp : public ::testing::Test {
protected:
    void SetUp() override {
        // With 0 the system picks the port. The number it picked is in service.port after the
        // start, and that is the one the tests use to connect and to write Host headers.
        service.settings.port = 0;
        service.settings.token = make_token();
        // Two devices, ending in 02 and 03, the second with a conflict. They are stamped with the
        // time of the call, so they are as good as just heard whenever a list is asked for; the
        // CSV test relies on that when it expects 0 as last_heard.
        service.settings.devices = [](std::string& listening) {
            listening = "listening on p1";
            return std::vector<ListedDevice>{{0xa1b2c3d400000002ULL,
                                              {198, 18, 0, 12},
                                              {255, 254, 0, 0},
                                              "p1",
                                              std::chrono::steady_clock::now(),
                                              {}},
                                             {0xa1b2c3d400000003ULL,
                                              {198, 18, 0, 13},
                                              {255, 254, 0, 0},
                                              "p1",
                                              std::chrono::steady_clock::now(),
                                              {Conflict::no_local_subnet}}};
        };
        service.settings.own_addresses = [] {
            return std::vector<HostAddress>{{{198, 51, 100, 1}, {255, 255, 255, 0}, "p1", true}};
        };
        service.settings.interfaces = {{"p1", "198.51.100.1", {255, 255, 255, 0}, 2}};
        service.settings.hearing = [] {
            Hearing hearing;
            hearing.devices = {{0xa1b2c3d400000002ULL, {198, 18, 0, 12}, {255, 254, 0, 0}, 0, 1, 0},
                               {0xa1b2c3d400000003ULL, {198, 18, 0, 13}, {255, 254, 0, 0}, 0, 2, 0}};
            return hearing;
        };
        // The engine carries the jobs out as it does in serve: these are its
        // ends. The exchange holds a held device's orders, records what it
        // was asked and takes every order; the board then hears the device
        // announce a new address, so the change is verified.
        service.settings.exchange = [this](const ConfigCommand&, const ChangeOutcome& change) {
            {
                // The lock covers the record and the wait and is dropped at the end of the block,
                // before the board is called.
                std::unique_lock<std::mutex> guard(lock);
                // Recorded before the wait, so an order that is being held already stands in
                // `sent`. This is a copy of the change as it was when the exchange was asked.
                sent.push_back(change);
                // Waiting gives up the lock, so other devices' orders go through meanwhile. The
                // predicate names this order's own device: releasing one device leaves the others
                // held.
                seen.wait(guard, [this, &change] { return held.count(change.change.uid) == 0; });
            }
            // Switching DHCP on carries no address, so there is nothing that the board could be
            // told here; the other changes have their new address announced at once.
            if (change.change.has_address) {
                board_take(board, {{change.change.uid, change.change.address, change.change.mask, 0, 1, 0}},
                           {});
            }
            // The two flags set here make this a successful order; the rest of the report keeps
            // its defaults.
            CommandReport report;
            report.delivered = true;
            report.replied = true;
            return report;
        };
        // The service gets a pointer to the fixture's board, so its workers must have ended before
        // the fixture is destroyed. TearDown sees to that.
        service.settings.board = &board;
        service.settings.prepare = [this](const ChangeRequest& request, ChangeOutcome& outcome,
                                          const Say& say) {
            {
                // Several workers can be in this callback at once, so the counters are updated
                // under the lock, together: whoever sees the device in `running` sees `calls` and
                // `last` from the same step or a later one.
                const std::lock_guard<std::mutex> guard(lock);
                ++calls;
                last = request;
                running.insert(request.target.uid);
                most_running = std::max(most_running, running.size());
            }
            // Wakes wait_running, which waits for `running` to grow. The lock has been dropped by
            // now, so the woken thread can take it at once.
            seen.notify_all();
            {
                std::unique_lock<std::mutex> guard(lock);
                // The device stays in `running` for as long as it is held here, which is what lets
                // a test count on a change still being under way.
                seen.wait(guard, [this, &request] { return held.count(request.target.uid) == 0; });
                // No notify follows, because wait_running waits for the set to reach a size and
                // not for it to shrink.
                running.erase(request.target.uid);
            }
            // Fills in the device, address and mask that the exchange above reads from the
            // outcome, so leaving this out would give the fake board the wrong thing to hear.
            outcome.change = change_of(request, request.target.uid);
            // What is said here comes back as the job's "message", which one of the tests compares
            // word for word.
            say("a word from the change");
            return EXIT_OK;
        };
    }
    // Called once a test has adjusted the settings. A failed ASSERT leaves this function and not
    // the test that called it, so the test's own first request then fails as well.
    void start() {
        Problem problem;
        ASSERT_EQ(start_web_service(service, problem), 0) << problem.message;
    }
    // The order matters: a prepare or exchange still held would not return, and the stop waits for
    // running changes, so releasing second would hang. This runs after a failed ASSERT as well,
    // and after tests that have already stopped the service themselves, for which it is a second
    // stop.
    void TearDown() override {
        release_all();
        stop_web_service(service);
    }

    // Needs a started service, as service.port is read here. The 10 s read timeout turns a server
    // that does not answer into a failed result instead of a test that hangs; the tests on slow
    // connections shorten it.
    httplib::Client client() {
        httplib::Client made("127.0.0.1", service.port);
        made.set_read_timeout(std::chrono::seconds(10));
        return made;
    }
    httplib::Headers with_token(const std::string& token) const { return {{TOKEN_HEADER, token}}; }
    // Sends the right token and the JSON type, so that what is refused is the body or the state of
    // the service. Tests about tokens or types build their requests themselves.
    httplib::Result post(const std::string& path, const std::string& body) {
        return client().Post(path, with_token(service.settings.token), body, "application/json");
    }
    httplib::Result post_change(const std::string& body) { return post("/api/change", body); }

    // Posts a change that must be taken; returns its job id.
    std::uint64_t queue_change(const std::string& body) {
        const auto result = post_change(body);
        // EXPECT and an early return, because gtest's ASSERT works only in functions that return
        // void. On a missing answer the 0 returned is no job to count on; the failure has been
        // recorded by then.
        EXPECT_TRUE(result);
        if (!result) {
            return 0;
        }
        EXPECT_EQ(result->status, 202) << result->body;
        const auto answer = sampled(nlohmann::json::parse(result->body, nullptr, false));
        EXPECT_EQ(answer.value("state", ""), "queued") << result->body;
        // The default's type decides what is read: std::uint64_t{0} has the id taken as 64 bits,
        // where a plain 0 would have it read as int.
        return answer.value("job", std::uint64_t{0});
    }

    // The job's record once it is done, polled for up to 10 s.
    nlohmann::json finished_job(std::uint64_t id) {
        // 1000 tries with 10 ms between them make the 10 s; the time of the requests themselves
        // comes on top.
        for (int tries = 0; tries < 1000; ++tries) {
            const auto result =
                client().Get("/api/jobs/" + std::to_string(id), with_token(service.settings.token));
            // A failed request, another status or a job still under way all lead to another try,
            // so an id that the service does not know is reported as "never finished" after the
            // full wait.
            if (result && result->status == 200) {
                auto job = sampled(nlohmann::json::parse(result->body));
                if (job["state"] == "done") {
                    return job;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "job " << id << " never finished";
        return nlohmann::json::object();
    }

    // Holds the changes of `uid` until released; waits until `count` changes run.
    void hold(std::uint64_t uid) {
        // Has to come before the change is posted: prepare looks at `held` when it runs, and a
        // change that was quicker would pass. The same set holds the exchange, so the orders of a
        // plan's rows can be held with it too.
        const std::lock_guard<std::mutex> guard(lock);
        held.insert(uid);
    }
    // Counts devices and not calls, since `running` is a set: wait_running(2) needs two different
    // UIDs in prepare at the same moment. It gives false after 10 s, which callers assert on.
    bool wait_running(std::size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return seen.wait_for(guard, std::chrono::seconds(10), [&] { return running.size() >= count; });
    }
    // One condition variable serves all waiters, so all of them are woken and check their own
    // predicate. Waking a single one might pick a thread whose condition still does not hold and
    // leave the right one asleep.
    void release_all() {
        {
            const std::lock_guard<std::mutex> guard(lock);
            held.clear();
        }
        seen.notify_all();
    }

    // Declared first and therefore destroyed last, after the lock, the counters and the board that
    // its callbacks use. That is sound only because TearDown has ended the service's threads
    // before the members go.
    WebService service;
    // Guards the members below that the callbacks write: calls, last, held, running, most_running
    // and sent. Tests that read `calls` without it do so where no change was queued or after the
    // service has stopped.
    std::mutex lock;
    // Used for two kinds of waiting: the callbacks wait for a device to leave `held`, and the test
    // waits for `running` to fill.
    std::condition_variable seen;
    // Counts how often prepare ran, not how many orders went out; those are in `sent`. Zero at the
    // end of a test shows that no request got as far as a change.
    std::size_t calls = 0;
    ChangeRequest last;
    std::set<std::uint64_t> held;
    // Devices whose prepare has begun and not yet passed its hold.
    std::set<std::uint64_t> running;
    std::size_t most_running = 0;
    std::vector<ChangeOutcome> sent;  // each order's change, as the exchange was asked
    DeviceBoard board;
};

TEST_F(ServeHttp, EveryPathWantsTheTokenWhereItBelongs) {
    start();
    const std::string token = service.settings.token;
    // The token is written in hex, two digits for a byte. The next check, that another token
    // differs, guards against a fixed value.
    EXPECT_EQ(token.size(), 2 * TOKEN_BYTES);
    EXPECT_NE(make_token(), token);
    auto http = client();
    struct Case {
        std::string path;
        httplib::Headers headers;
        int status;
    };
    std::string wrong = token;
    // Changes the last digit alone and keeps the length, so a comparison that stopped early or
    // looked only at the size would let it through. A '0' becomes '1' and anything else '0', so
    // the result differs and is still a hex digit.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    // Pages expect the token in the query string, the API in the header. /api/jobs/1 shows the
    // order of the checks: without a token it is 403, with one 404, so the refusal does not reveal
    // whether the job exists. `token.substr(1)` is a correct token that lacks its first digit.
    const Case cases[] = {
        {"/", {}, 403},
        {"/?token=" + wrong, {}, 403},
        {"/?token=" + token.substr(1), {}, 403},
        {"/?token=" + token, {}, 200},
        {"/app.js", {}, 403},
        {"/app.js?token=" + token, {}, 200},
        {"/style.css?token=" + token, {}, 200},
        {"/nothing.html?token=" + token, {}, 404},
        // A page's token in the header, or the API's in the query string: neither opens the other.
        {"/", with_token(token), 403},
        {"/api/devices?token=" + token, {}, 403},
        {"/api/devices", with_token(wrong), 403},
        {"/api/devices", with_token(""), 403},
        {"/api/devices", with_token(token), 200},
        {"/api/changes", with_token(token), 200},
        {"/api/devices.csv", {}, 403},
        {"/api/devices.csv", with_token(token), 200},
        {"/api/jobs/1", {}, 403},
        {"/api/jobs/1", with_token(token), 404},
        {"/api/jobs", {}, 403},
        {"/api/jobs", with_token(token), 200},
        {"/api/vocabulary", {}, 403},
        {"/api/vocabulary?token=" + token, {}, 403},
        {"/api/vocabulary", with_token(token), 200},
        // The icon is no secret: a browser asks for it without the page's query string.
        {"/favicon.ico", {}, 200},
    };
    for (const auto& c : cases) {
        const auto result = http.Get(c.path, c.headers);
        // A result without an answer holds no response to look into, so the test has to stop here
        // before the status is read.
        ASSERT_TRUE(result) << c.path;
        EXPECT_EQ(result->status, c.status) << c.path;
        // No CORS header ever, so no other site's script may read an answer.
        EXPECT_FALSE(result->has_header("Access-Control-Allow-Origin")) << c.path;
    }
    const auto page = http.Get("/?token=" + token);
    ASSERT_TRUE(page);
    // The token must be in the page because the script sends it on as a header with its API
    // requests; only a request that already brought the token gets this page.
    EXPECT_NE(page->body.find(token), std::string::npos) << "the page carries the token to its script";
    // DENY keeps browsers from showing the page inside another site's frame, where clicks could be
    // drawn onto it.
    EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(calls, 0U);
}

TEST_F(ServeHttp, APageWithoutItsTokenSaysWhereToGoAndNeverTheToken) {
    start();
    const std::string token = service.settings.token;
    std::string wrong = token;
    // Here the first digit differs, while the test above changes the last one; between them both
    // ends of the comparison are covered.
    wrong.front() = wrong.front() == 'a' ? 'b' : 'a';
    for (const std::string& path :
         {std::string("/"), "/?token=" + wrong, std::string("/app.js"), "/style.css?token=" + wrong}) {
        const auto result = client().Get(path);
        ASSERT_TRUE(result) << path;
        EXPECT_EQ(result->status, 403) << path;
        EXPECT_EQ(result->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
        EXPECT_NE(result->body.find("the address that devipctl serve printed"), std::string::npos) << path;
        // The refusal does give the address up to "/?token=", with the port that is really in use.
        // The check that follows makes sure that the value itself is left out.
        EXPECT_NE(result->body.find("http://127.0.0.1:" + std::to_string(service.port) + "/?token="),
                  std::string::npos)
            << result->body;
        EXPECT_EQ(result->body.find(token), std::string::npos) << path << ": the page gives the token away";
    }
    // The API keeps its JSON refusal.
    const auto api = client().Get("/api/devices");
    ASSERT_TRUE(api);
    // Without a token the API also answers 403, but with a JSON object: "error" says what is wrong
    // with the request, and "restarted" is the text for a page that still holds the token of a
    // previous run.
    EXPECT_EQ(api->status, 403);
    EXPECT_EQ(nlohmann::json::parse(api->body).value("error", ""),
              "no valid token in the X-Devip-Token header");
    // What a page open from an earlier run of serve shows.
    EXPECT_EQ(nlohmann::json::parse(api->body).value("restarted", ""),
              "serve restarted: open the address it printed");
    const auto icon = client().Get("/favicon.ico");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 200);
    EXPECT_EQ(icon->get_header_value("Content-Type"), "image/svg+xml");
    // rfind with position 0 can match only at the very start, so this reads "begins with <svg".
    // The same idiom is used for prefixes throughout these tests.
    EXPECT_EQ(icon->body.rfind("<svg", 0), 0U);
    // Still only for its own host names.
    const auto foreign =
        client().Get("/favicon.ico", {{"Host", "attacker.example:" + std::to_string(service.port)}});
    ASSERT_TRUE(foreign);
    // The icon needs no token, yet a foreign Host still gets 421: the check of the host name
    // applies to paths that are open to everyone as well.
    EXPECT_EQ(foreign->status, 421);
}

TEST_F(ServeHttp, OnlyItsOwnHostNamesAreServed) {
    start();
    const std::string port = std::to_string(service.port);
    const std::string token = service.settings.token;
    auto http = client();
    const std::pair<std::string, int> hosts[] = {
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
        {"attacker.example:" + port, 421},  // a rebound name
        {"127.0.0.1", 421},
        {"localhost", 421},
        {"127.0.0.1:1" + port, 421},
        {"127.0.0.2:" + port, 421},
        {"LOCALHOST.:" + port, 421},
    };
    for (const auto& [host, status] : hosts) {
        for (const char* path : {"/api/devices", "/api/vocabulary"}) {
            // The Host given here takes the place of the one that httplib would write, while the
            // connection itself still goes to 127.0.0.1. That is what a browser sends after a
            // foreign name has been made to resolve to this machine.
            const auto answer = http.Get(path, {{TOKEN_HEADER, token}, {"Host", host}});
            ASSERT_TRUE(answer) << path << " " << host;
            EXPECT_EQ(answer->status, status) << path << " " << host;
        }
        auto result = http.Get("/?token=" + token, {{"Host", host}});
        ASSERT_TRUE(result) << host;
        EXPECT_EQ(result->status, status) << host;
        result = http.Get("/?token=" + token, {{"Host", host}});
        ASSERT_TRUE(result) << host;
        EXPECT_EQ(result->status, status) << host;
    }
    // The token, the type and the body are all valid here, so the host name alone can be the
    // reason for the refusal, and `calls` below shows that nothing ran.
    const auto foreign = http.Post(
        "/api/change", {{TOKEN_HEADER, token}, {"Host", "attacker.example:" + port}},
        R"({"uid":"a1b2c3d400000002","action":"set-ip","address":"198.18.7.7/16"})", "application/json");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 421);
    EXPECT_EQ(calls, 0U);
}

TEST_F(ServeHttp, NoGetChangesAnything) {
    start();
    auto http = client();
    const std::string token = service.settings.token;
    // The same change that a POST would carry, written as a query; %2F is the escaped slash of the
    // /16.
    const std::string query = "?uid=a1b2c3d400000002&action=set-ip&address=198.18.7.7%2F16";
    // The change's path refuses the method; the others answer as they would without the query.
    const std::pair<std::string, int> gets[] = {
        {"/api/change", 405},
        {"/api/change" + query, 405},
        {"/api/devices" + query, 200},
    };
    for (const auto& [path, status] : gets) {
        const auto result = http.Get(path, with_token(token));
        ASSERT_TRUE(result) << path;
        EXPECT_EQ(result->status, status) << path;
    }
    // The token is the last parameter here, so the page finds it by name and not by its place. The
    // parameters before it are ignored.
    const auto page = http.Get("/" + query + "&token=" + token);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // Without the token a POST is refused too, and a form's content type is not taken.
    EXPECT_EQ(
        client()
            .Post("/api/change", R"({"uid":"a1b2c3d400000002","action":"set-ip","address":"198.18.7.7/16"})",
                  "application/json")
            ->status,
        403);
    // The token is right, so the 415 is about the type alone. A form on another site can send this
    // type without the browser asking the server first, which is not so for application/json.
    EXPECT_EQ(client()
                  .Post("/api/change", with_token(service.settings.token),
                        "uid=a1b2c3d400000002&action=set-ip&address=198.18.7.7%2F16",
                        "application/x-www-form-urlencoded")
                  ->status,
              415);
    EXPECT_EQ(calls, 0U);
}

TEST_F(ServeHttp, InvalidInputIsRefusedWithThePagesMessage) {
    start();
    struct Case {
        const char* body;
        const char* message;
    };
    const Case cases[] = {
        {R"({"uid":"a1b2c3d400000002","action":"set-ip","address":"198.18.0.0/16","mask":""})",
         "198.18.0.0 is the network address of mask 255.255.0.0"},
        {R"({"uid":"a1b2c3d400000002","action":"set-ip","address":"198.18.1.1/33","mask":""})",
         "prefix length \"33\" in \"198.18.1.1/33\" is not 0 to 32"},
        {R"({"uid":"a1b2c3d400000002","action":"set-ip","address":"198.18.1.256","mask":"255.255.0.0"})",
         "address \"198.18.1.256\" is not an IPv4 address (four numbers 0-255 joined by dots)"},
        {R"({"uid":"a1b2c3d400000002","action":"set-root-ip","address":"198.18.1.1","mask":"255.0.255.0"})",
         "mask 255.0.255.0 is not contiguous (ones, then zeros)"},
        {R"({"uid":"a1b2c3d400000002","action":"dhcp-off","address":"198.18.1.1","mask":""})",
         "no mask for 198.18.1.1: give MASK or write 198.18.1.1/PREFIX"},
        {R"({"uid":"a1b2c3d400000002","action":"dhcp-on","address":"198.18.1.1/16"})",
         "dhcp on takes no address (\"198.18.1.1/16\")"},
        {R"({"uid":"a1b2c3d40000000g","action":"set-ip","address":"198.18.1.1/16"})",
         "target \"a1b2c3d40000000g\" is neither a device UID (1 to 16 hex digits) nor an IPv4 address"},
        {R"({"uid":"198.18.0.12","action":"set-ip","address":"198.18.1.1/16"})",
         "the page names a device by its UID, not \"198.18.0.12\""},
        {R"({"uid":"a1b2c3d400000002","action":"reboot","address":"198.18.1.1/16"})",
         "unknown change \"reboot\" (set-ip, set-root-ip, dhcp-on or dhcp-off)"},
        {R"({"uid":"a1b2c3d400000002","action":"set-ip","address":198})",
         "address \"\" is not an IPv4 address (four numbers 0-255 joined by dots)"},
        {R"(["a1b2c3d400000002"])", "the change is not a JSON object"},
        {R"({"uid":)", "the change is not JSON"},
        {R"({"uid":"a1b2c3d400000002","action":"set-ip","address":"127.0.0.5/8"})",
         "127.0.0.5 is a loopback address (127.0.0.0/8), which no device may have"},
        {R"({"uid":"a1b2c3d400000002","action":"dhcp-off","address":"198.51.100.1/24"})",
         "198.51.100.1 is this PC's own address (on p1)"},
        {R"({"uid":"a1b2c3d400000002","action":"set-ip","address":"198.18.0.13/15"})",
         "198.18.0.13 is announced by another device, a1b2c3d400000003"},
        {R"({"uid":"a1b2c3d400000002","action":"set-root-ip","address":"169.254.0.1/16"})",
         "169.254.0.1 is link-local (169.254.0.0/16), which a device picks for itself"},
    };
    // The page checks with the server before it asks: the same words from both.
    for (const char* path : {"/api/check", "/api/change"}) {
        // Both paths get the same bodies and must give the same status and words. For /api/change
        // the refusal comes before a job exists, as `calls` shows at the end.
        for (const auto& c : cases) {
            const auto result = post(path, c.body);
            ASSERT_TRUE(result) << c.body;
            EXPECT_EQ(result->status, 400) << path << " " << c.body;
            // Parsing without exceptions gives a discarded value for text that is not JSON; the
            // check for an object then reports the body, where a throw would hide it.
            const auto answer = nlohmann::json::parse(result->body, nullptr, false);
            ASSERT_TRUE(answer.is_object()) << result->body;
            EXPECT_EQ(answer.value("error", ""), c.message) << path << " " << c.body;
        }
    }
    EXPECT_EQ(calls, 0U);
}

TEST_F(ServeHttp, ACheckGivesTheNormalizedChangeAndTheQuestion) {
    start();
    const auto result =
        post("/api/check", R"({"uid":"a1b2c3d400000002","action":"set-ip","address":"198.18.7.7/16"})");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    const auto answer = sampled(nlohmann::json::parse(result->body));
    EXPECT_EQ(answer["type"], "check");
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["change"], nlohmann::json::parse(R"({"uid":"a1b2c3d400000002","action":"set-ip",)"
                                                      R"("address":"198.18.7.7","mask":"255.255.0.0"})"));
    EXPECT_EQ(answer["confirm"],
              "Device a1b2c3d400000002 (now 198.18.0.12/255.254.0.0): set the IP address to "
              "198.18.7.7/255.255.0.0?");
    // The same content as the question, but in separate fields, so that the page can lay it out
    // without taking the sentence apart.
    EXPECT_EQ(answer["confirm_parts"],
              nlohmann::json::parse(R"({"uid":"a1b2c3d400000002","action":"set-ip",)"
                                    R"("before":{"ip":"198.18.0.12","mask":"255.254.0.0"},)"
                                    R"("after":{"ip":"198.18.7.7","mask":"255.255.0.0"},)"
                                    R"("words":"set the IP address to 198.18.7.7/255.255.0.0"})"));
    EXPECT_EQ(calls, 0U);
}

// Each kind of change reads back as the engine would send it; a device not
// listed has no settings before to show.
TEST_F(ServeHttp, ACheckOfEachKindAnswersFromTheChangesDryRun) {
    start();
    struct Case {
        const char* body;
        const char* change;
        const char* confirm;
    };
    // The third case gives address and mask as two fields, the others use a prefix or no address.
    // Switching DHCP on gives empty texts for both. The last device is not in the list, so its
    // question goes without the "(now ...)" part.
    const Case cases[] = {
        {R"({"uid":"a1b2c3d400000002","action":"set-root-ip","address":"198.18.9.9/16"})",
         R"({"uid":"a1b2c3d400000002","action":"set-root-ip","address":"198.18.9.9","mask":"255.255.0.0"})",
         "Device a1b2c3d400000002 (now 198.18.0.12/255.254.0.0): set the root IP address to "
         "198.18.9.9/255.255.0.0 (the device keeps its own address)?"},
        {R"({"uid":"a1b2c3d400000002","action":"dhcp-on"})",
         R"({"uid":"a1b2c3d400000002","action":"dhcp-on","address":"","mask":""})",
         "Device a1b2c3d400000002 (now 198.18.0.12/255.254.0.0): switch DHCP on?"},
        {R"({"uid":"a1b2c3d400000002","action":"dhcp-off","address":"198.18.7.8","mask":"255.255.0.0"})",
         R"({"uid":"a1b2c3d400000002","action":"dhcp-off","address":"198.18.7.8","mask":"255.255.0.0"})",
         "Device a1b2c3d400000002 (now 198.18.0.12/255.254.0.0): switch DHCP off and set the IP address to "
         "198.18.7.8/255.255.0.0?"},
        {R"({"uid":"a1b2c3d4000000ff","action":"set-ip","address":"198.18.7.7/16"})",
         R"({"uid":"a1b2c3d4000000ff","action":"set-ip","address":"198.18.7.7","mask":"255.255.0.0"})",
         "Device a1b2c3d4000000ff: set the IP address to 198.18.7.7/255.255.0.0?"},
    };
    for (const auto& c : cases) {
        const auto result = post("/api/check", c.body);
        ASSERT_TRUE(result) << c.body;
        ASSERT_EQ(result->status, 200) << c.body << ": " << result->body;
        const auto answer = nlohmann::json::parse(result->body);
        EXPECT_EQ(answer["change"], nlohmann::json::parse(c.change)) << c.body;
        EXPECT_EQ(answer["confirm"], c.confirm) << c.body;
        // The parts say what the question says: the words after the device, the settings on either side.
        const auto& parts = answer["confirm_parts"];
        const std::string confirm = c.confirm;
        const std::string words = parts.value("words", "");
        // The first ": " ends the part about the device, as neither a UID nor an IPv4 address has
        // a colon. For the second case, what follows it is "switch DHCP on?", which has to equal
        // the "words" part plus the question mark.
        EXPECT_EQ(confirm.substr(confirm.find(": ") + 2), words + "?") << c.body;
        EXPECT_EQ(parts["uid"], answer["change"]["uid"]) << c.body;
        EXPECT_EQ(parts["action"], answer["change"]["action"]) << c.body;
        // Ties the two forms together in both directions: "before" is null exactly when the
        // question has no "(now ".
        EXPECT_EQ(parts["before"].is_null(), confirm.find("(now ") == std::string::npos) << c.body;
        const auto& change = answer["change"];
        // Without an address, as when DHCP is switched on, there are no settings to promise and
        // "after" is null; otherwise it repeats the address and mask of the normalized change.
        EXPECT_EQ(parts["after"], change["address"] == ""
                                      ? nlohmann::json(nullptr)
                                      : nlohmann::json({{"ip", change["address"]}, {"mask", change["mask"]}}))
            << c.body;
    }
    EXPECT_EQ(calls, 0U);
}

TEST_F(ServeHttp, AValidChangeIsAJobThatRunsOnceWithTheServicesSettings) {
    // Set before the start, and a value unlikely to turn up by itself, so finding 1234 in the
    // request below shows that the service's defaults reached it.
    service.settings.change_defaults.verify_ms = 1234;
    start();
    const std::uint64_t id = queue_change(
        R"({"uid":"a1b2c3d400000002","action":"set-ip","address":"198.18.7.7","mask":"255.255.0.0"})");
    // Waits for the end first: the counters read next are then final for this change.
    const auto job = finished_job(id);
    {
        const std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(calls, 1U);
        // The text from the body has become typed values: the UID is a number, the action an enum,
        // and address and mask are four bytes each.
        EXPECT_TRUE(last.target.by_uid);
        EXPECT_EQ(last.target.uid, 0xa1b2c3d400000002ULL);
        EXPECT_EQ(last.action, Action::set_ip);
        EXPECT_EQ(last.address, (Ipv4Bytes{198, 18, 7, 7}));
        EXPECT_EQ(last.mask, (Ipv4Bytes{255, 255, 0, 0}));
        EXPECT_EQ(last.verify_ms, 1234U);
        EXPECT_FALSE(last.no_scan);
    }
    EXPECT_EQ(job["uid"], UID);
    const auto& change = job["change"];
    EXPECT_EQ(change["type"], "change");
    EXPECT_EQ(job["status"], EXIT_OK);
    EXPECT_EQ(change["outcome"], "done");
    // True because the exchange let the board hear the device with the new address; an order that
    // was merely delivered would not show that.
    EXPECT_EQ(change["verified"], true);
    EXPECT_EQ(job["message"], "a word from the change");
    EXPECT_EQ(job["text"].get<std::string>().rfind("a1b2c3d400000002: set-ip", 0), 0U) << job["text"];

    const auto changes = client().Get("/api/changes", with_token(service.settings.token));
    ASSERT_TRUE(changes);
    // The finished change is in the history as well, once: the job's record and the list of
    // changes are two views of one event.
    const auto history = sampled(nlohmann::json::parse(changes->body))["changes"];
    ASSERT_EQ(history.size(), 1U);
    EXPECT_EQ(history[0]["uid"], UID);
}

TEST_F(ServeHttp, ChangesOfDifferentDevicesRunSideBySideNeverTwoForOneDevice) {
    start();
    // Both devices are held before anything is posted, so neither change can end before the checks
    // are made.
    hold(0xa1b2c3d400000002ULL);
    hold(0xa1b2c3d400000003ULL);
    const std::uint64_t first =
        queue_change(R"({"uid":"a1b2c3d400000002","action":"set-ip","address":"198.18.7.7/16"})");
    // The first change cannot have finished, as its device is held, so this refusal does not
    // depend on whether the first is still queued or already runs. Another kind of change makes no
    // difference: the device is what counts.
    const auto second = post_change(R"({"uid":"a1b2c3d400000002","action":"dhcp-on"})");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 409);
    EXPECT_EQ(nlohmann::json::parse(second->body).value("error", ""),
              "device a1b2c3d400000002 is busy with another change; try again when it has ended");
    const std::uint64_t other = queue_change(R"({"uid":"a1b2c3d400000003","action":"dhcp-on"})");
    // Two devices in prepare at once is the proof of running side by side; with one worker or a
    // lock around the whole change this would run into the 10 s limit.
    ASSERT_TRUE(wait_running(2)) << "the other device's change did not run beside the first";
    const auto devices =
        nlohmann::json::parse(client().Get("/api/devices", with_token(service.settings.token))->body);
    EXPECT_EQ(devices["busy"], nlohmann::json::array({UID, "a1b2c3d400000003"}));
    release_all();
    // The device must be free by the time its record reads "done", since the last line posts a new
    // change for it without waiting and queue_change expects 202.
    EXPECT_EQ(finished_job(first)["change"]["outcome"], "done");
    EXPECT_EQ(finished_job(other)["change"]["outcome"], "done");
    // Free again once done.
    queue_change(R"({"uid":"a1b2c3d400000002","action":"dhcp-on"})");
}

TEST_F(ServeHttp, AFullQueueIsRefusedAndAStopLeavesTheQueuedNotStarted) {
    // One worker and room for two: with the first change running, two more can wait and the fourth
    // has no place.
    service.settings.workers = 1;
    service.settings.queue_limit = 2;
    start();
    hold(0xa1);
    const std::uint64_t running = queue_change(R"({"uid":"a1","action":"dhcp-on"})");
    // Needed before the next posts. While the first change still sat in the queue it would take
    // one of the two places, and the third post would be refused instead of the fourth.
    ASSERT_TRUE(wait_running(1));
    const std::uint64_t queued = queue_change(R"({"uid":"a2","action":"dhcp-on"})");
    queue_change(R"({"uid":"a3","action":"dhcp-on"})");
    const auto full = post_change(R"({"uid":"a4","action":"dhcp-on"})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 429);
    EXPECT_EQ(nlohmann::json::parse(full->body).value("error", ""),
              "the queue of 2 changes is full; try again when some have ended");

    // A stop: the running change finishes, the queued ones never start.
    std::thread stopper([this] { stop_web_service(service); });
    // Gives the stop time to begin while the worker is still held. Released sooner, the worker
    // might take the next queued change before it learnt of the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release_all();
    stopper.join();
    // Read without the lock: the stop has returned, so no worker is left that could write it.
    EXPECT_EQ(calls, 1U);
    // The records are read straight from the service because no server is left to ask. The running
    // change reached its normal end; the queued one was ended as "stopped" with its own status,
    // not left as queued.
    EXPECT_EQ(service.jobs.at(running).change["outcome"], "done");
    EXPECT_EQ(service.jobs.at(queued).change["outcome"], "stopped");
    EXPECT_EQ(service.jobs.at(queued).status, EXIT_INTERRUPTED);
}

// A job's end tells running_changed after its record is done: a stop that
// returned while that call was still under way would let the service go
// beneath it.
TEST_F(ServeHttp, AStopReturnsOnlyOnceTheLastJobHasLeftTheService) {
    // The number of end-of-job calls under way at this moment. It is atomic because a worker
    // writes it while the test reads it.
    std::atomic<int> telling{0};
    // Reacts when the last running change has ended and then stays for 300 ms, which makes the
    // short time between the record being done and the call's return long enough for the test to
    // catch.
    service.settings.running_changed = [&telling](std::size_t running) {
        if (running == 0) {
            ++telling;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            --telling;
        }
    };
    start();
    // Returns as soon as the record is done, which may be while the callback above still sleeps;
    // the stop that follows therefore starts in that window.
    finished_job(queue_change(R"({"uid":"a1","action":"dhcp-on"})"));
    stop_web_service(service);
    EXPECT_EQ(telling.load(), 0) << "stop returned while a job's end still called into the service";
    // Goes round only when the check has failed. The callback refers to `telling` on this
    // function's stack, so the function must not return before the call has.
    while (telling.load() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the fixture outlives the call
    }
}

// A job is done before the engine has let go of its batch: an idle worker
// may still be at the board, ending its waits. A stop that returned then
// would let the board go beneath it. A wait of the test's own on the board
// holds the worker there (its callback runs on that worker) while the last
// job ends.
TEST_F(ServeHttp, AStopReturnsOnlyOnceNoWorkerIsAtTheBoard) {
    // Two workers, so that one can be kept at the board while the other ends the last job.
    service.settings.workers = 2;
    start();
    hold(0xa1);
    hold(0xa2);
    const std::uint64_t last = queue_change(R"({"uid":"a1","action":"dhcp-on"})");
    queue_change(R"({"uid":"a2","action":"dhcp-on"})");
    // Both changes must be in prepare before the wait is put on the board; otherwise a worker that
    // was still idle could end it too early.
    ASSERT_TRUE(wait_running(2));
    std::atomic<bool> at_board{false};
    std::atomic<bool> left_board{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> at_board_after_stop{false};
    // A wait for a device that nobody announces, with a deadline of now: it has expired from the
    // start and is ended by the next worker that looks at the board. Nobody looks while both
    // workers are held.
    board_await(board, 0xa9, {198, 18, 9, 9}, {255, 255, 0, 0}, board_mark(board),
                std::chrono::steady_clock::now(), [&](bool) {
                    at_board = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    // Looked at after the sleep: if the stop returned at some point during those
                    // 300 ms, `stopped` is set by now and the test fails.
                    at_board_after_stop = stopped.load();
                    left_board = true;
                });
    {
        // Releases one of the two devices by hand, as release_all would free both. The other
        // change has to stay under way until the freed worker is inside the callback.
        const std::lock_guard<std::mutex> guard(lock);
        held.erase(0xa2);  // its worker, once idle, ends the expired wait
    }
    seen.notify_all();
    // Up to 10 s for the freed worker to get there. Without this the last job might end before
    // anyone was at the board, and the test would show nothing.
    for (int tries = 0; tries < 1000 && !at_board; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(at_board);
    // Now the last change can end while the other worker still sleeps in the callback, and the
    // stop has to wait for both.
    release_all();
    stop_web_service(service);
    // Set after the stop has returned and not before, since the callback takes it as the sign that
    // the stop is over.
    stopped = true;
    EXPECT_EQ(service.jobs.at(last).change["outcome"], "done");
    while (!left_board) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the fixture outlives the callback
    }
    EXPECT_FALSE(at_board_after_stop) << "stop returned while a worker was still at the service's board";
}

// A plan from the page: the header, a row to change, one already so, one nobody announces.
const char* const PLAN =
    "uid,ip,mask\n"
    "a1b2c3d400000002,198.18.7.7/16,\n"
    "a1b2c3d400000003,198.18.0.13,255.254.0.0\n"
    "a1b2c3d400000009,198.18.9.9/16,\n";

// The page takes the rows apply takes: dhcp on without an address too.
TEST_F(ServeHttp, APlanRowMayTurnDhcpOnWithoutAnAddress) {
    start();
    // The optional dhcp column is there, while ip and mask are empty. With "on" such a row is a
    // change and not an error for a missing address.
    const auto result = client().Post("/api/plan/check", with_token(service.settings.token),
                                      "uid,ip,mask,dhcp\na1b2c3d400000002,,,on\n", "text/csv");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    const auto plan = sampled(nlohmann::json::parse(result->body));
    ASSERT_EQ(plan["rows"].size(), 1U);
    EXPECT_EQ(plan["rows"][0]["plan"], "change");
    // No "after" settings, as the address is not known before DHCP has given one; "dhcp" says what
    // the row does instead.
    EXPECT_TRUE(plan["rows"][0]["after"].is_null());
    EXPECT_EQ(plan["rows"][0]["dhcp"], "on");
    EXPECT_EQ(plan["lines"][0].get<std::string>().rfind(
                  "line 2 a1b2c3d400000002: change 198.18.0.12/255.254.0.0 -> DHCP on p1 (DHCP gives", 0),
              0U)
        << plan["lines"][0];
}

TEST_F(ServeHttp, APlansDryRunIsApplysRowByRowAndSendsNothing) {
    start();
    const auto result =
        client().Post("/api/plan/check", with_token(service.settings.token), PLAN, "text/csv");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    const auto plan = sampled(nlohmann::json::parse(result->body));
    ASSERT_EQ(plan["rows"].size(), 3U);
    EXPECT_EQ(plan["rows"][0]["plan"], "change");
    EXPECT_EQ(plan["rows"][1]["plan"], "unchanged");
    EXPECT_EQ(plan["rows"][2]["plan"], "not-found");
    EXPECT_EQ(plan["lines"][0],
              "line 2 a1b2c3d400000002: change 198.18.0.12/255.254.0.0 -> 198.18.7.7/255.255.0.0 on p1");
    EXPECT_EQ(plan["lines"][2], "line 4 a1b2c3d400000009: not found");
    EXPECT_EQ(plan["summary"]["plan"], nlohmann::json::parse(R"({"change":1,"unchanged":1,"not_found":1})"));
    EXPECT_EQ(plan["summary_text"], "change 1, unchanged 1, not found 1");
    // The reply has the same shape as that of an applied plan, with an empty list, as a check
    // queues nothing.
    EXPECT_EQ(plan["jobs"], nlohmann::json::array());

    // Refused as apply refuses it, every line named; nothing queued.
    struct Case {
        std::string plan;
        std::string type;
        int status;
        std::string error;
        std::string first_line;
    };
    // The first plan has two bad rows and both are counted, so checking does not stop at the
    // first. The types with a charset and text/plain are accepted, which shows in their being
    // refused for their content with 400, while a valid plan sent as JSON gets 415. A header
    // without rows is an error as well.
    const Case cases[] = {
        {"uid,ip,mask\na1b2c3d400000002,198.18.0.0/16,\na1b2c3d400000003,198.18.1.256,255.255.0.0\n",
         "text/csv", 400, "2 error(s) in the plan; nothing sent",
         "line 2: ip: 198.18.0.0 is the network address of mask 255.255.0.0"},
        {"uid,ip,mask\na1b2c3d400000002,198.51.100.1/24,\n", "text/csv; charset=utf-8", 400,
         "1 address(es) refused in the plan; nothing sent",
         "line 2: ip: 198.51.100.1 is this PC's own address (on p1)"},
        {"uid,ip,mask\na1b2c3d400000002,198.18.0.13/15,\n", "text/plain", 400,
         "1 address(es) taken in the plan; nothing sent", ""},
        {"uid,ip,mask\n", "text/csv", 400, "the plan has no rows; nothing sent", ""},
        {PLAN, "application/json", 415, "a plan is sent as text/csv", ""},
    };
    // Each plan goes to both paths: applying has to refuse as the dry run does, before the first
    // row is queued.
    for (const char* path : {"/api/plan/check", "/api/plan/apply"}) {
        for (const auto& c : cases) {
            const auto refused = client().Post(path, with_token(service.settings.token), c.plan, c.type);
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->status, c.status) << path << " " << c.plan << refused->body;
            const auto answer = nlohmann::json::parse(refused->body, nullptr, false);
            EXPECT_EQ(answer.value("error", ""), c.error) << refused->body;
            // An empty first_line marks the plans for which only the summary is compared.
            if (!c.first_line.empty()) {
                EXPECT_EQ(answer["errors"][0], c.first_line) << refused->body;
            }
        }
    }
    const auto jobs = client().Get("/api/jobs", with_token(service.settings.token));
    ASSERT_TRUE(jobs);
    // Checked after all the refusals, so a single row queued by any of them would show here.
    EXPECT_EQ(sampled(nlohmann::json::parse(jobs->body))["jobs"], nlohmann::json::array());
    const std::lock_guard<std::mutex> guard(lock);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(calls, 0U);
}

TEST_F(ServeHttp, AnAppliedPlanQueuesARowJobPerChangeNeverForABusyDevice) {
    start();
    // A device with a change in flight: the plan that would change it is refused whole.
    hold(0xa1b2c3d400000002ULL);
    // Held in prepare, this change keeps the device busy while the plan is posted.
    const std::uint64_t single = queue_change(R"({"uid":"a1b2c3d400000002","action":"dhcp-on"})");
    ASSERT_TRUE(wait_running(1));
    const auto busy = client().Post("/api/plan/apply", with_token(service.settings.token), PLAN, "text/csv");
    ASSERT_TRUE(busy);
    // One of the plan's rows would change the busy device, so the plan is refused as a whole and
    // the device is named. Nothing is queued that would need to be taken back.
    EXPECT_EQ(busy->status, 409);
    EXPECT_EQ(nlohmann::json::parse(busy->body).value("error", ""),
              "busy with another change: a1b2c3d400000002; nothing sent, try again when it has ended");
    release_all();
    // The device has to be free before the same plan is posted again; releasing it is not enough,
    // as its job takes a moment to end.
    finished_job(single);

    const auto applied =
        client().Post("/api/plan/apply", with_token(service.settings.token), PLAN, "text/csv");
    ASSERT_TRUE(applied);
    ASSERT_EQ(applied->status, 202) << applied->body;
    const auto plan = sampled(nlohmann::json::parse(applied->body));
    // Three rows, one job: the unchanged row and the one not found need no order and get no job.
    ASSERT_EQ(plan["jobs"].size(), 1U) << "only the row to change is a job";
    EXPECT_EQ(plan["jobs"][0]["uid"], UID);
    const auto job = finished_job(plan["jobs"][0]["job"].get<std::uint64_t>());
    EXPECT_EQ(job["change"]["type"], "plan_row");
    // The job knows its line in the file, so a result can be traced back to the row that asked for
    // it.
    EXPECT_EQ(job["change"]["line"], 2);
    EXPECT_EQ(job["change"]["state"], "applied");
    EXPECT_EQ(job["status"], EXIT_OK);
    EXPECT_EQ(job["text"].get<std::string>().rfind(
                  "line 2 a1b2c3d400000002: applied 198.18.0.12/255.254.0.0 -> 198.18.7.7/255.255.0.0", 0),
              0U)
        << job["text"];
    {
        const std::lock_guard<std::mutex> guard(lock);
        // The single change's order, then the row's, routed as the plan says.
        ASSERT_EQ(sent.size(), 2U);
        // sent[0] is the order that switched DHCP on, so the row's order is the second. It carries
        // the interface chosen by the plan, and its outcome still reads not_started because the
        // copy was made before the order had any result.
        EXPECT_EQ(sent[1].change.uid, 0xa1b2c3d400000002ULL);
        EXPECT_EQ(sent[1].change.address, (Ipv4Bytes{198, 18, 7, 7}));
        EXPECT_EQ(sent[1].interface, "p1");
        EXPECT_EQ(sent[1].outcome, Outcome::not_started);
    }
    const auto jobs = client().Get("/api/jobs", with_token(service.settings.token));
    ASSERT_TRUE(jobs);
    const auto list = sampled(nlohmann::json::parse(jobs->body))["jobs"];
    // Single changes and plan rows share one list, here with the older job first.
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0]["job"], single);
    EXPECT_EQ(list[1]["state"], "done");
}

TEST_F(ServeHttp, APlanThatDoesNotFitTheQueueIsRefusedWhole) {
    // No room at all, so even the plan's single change is too much. The rows that need no order do
    // not count towards the room: the message says 1, not 3.
    service.settings.queue_limit = 0;
    start();
    const auto full = client().Post("/api/plan/apply", with_token(service.settings.token), PLAN, "text/csv");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 429);
    EXPECT_EQ(nlohmann::json::parse(full->body).value("error", ""),
              "the queue of 0 changes has room for 0, the plan has 1; nothing sent");
}

// `text` cut at each of `separators` and at each of `variables`, every piece
// trimmed of spaces and of the question's ':', '?' and a leading ')'.
std::vector<std::string> fixed_pieces(std::string text, const std::string& separators,
                                      const std::vector<std::string>& variables) {
    // A variable part becomes a line break, which is a separator below whatever the caller passes.
    // The words before and after it thus stay two pieces and are not joined into a phrase that the
    // server does not say.
    for (const auto& variable : variables) {
        // An empty variable would be found at every position and keep this going without end, so
        // it is skipped. The search resumes where the replacement was made, which catches repeated
        // occurrences.
        for (auto at = text.find(variable); !variable.empty() && at != std::string::npos;
             at = text.find(variable, at)) {
            text.replace(at, variable.size(), "\n");
        }
    }
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Runs up to and including the text's end, so text without a separator still gives one piece.
    // When no separator is left, min() turns npos into the size, and the next start is one past
    // it, which ends the loop.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find_first_of(separators + "\n", start), text.size());
        std::string piece = text.substr(start, end - start);
        const auto trim = [&piece](const char* chars) {
            const auto first = piece.find_first_not_of(chars);
            // A piece made of nothing but the trimmed characters becomes empty and is dropped
            // further down; otherwise the last character kept is included by the + 1.
            piece = first == std::string::npos
                        ? ""
                        : piece.substr(first, piece.find_last_not_of(chars) - first + 1);
        };
        trim(" :?");
        // What follows the settings in a question starts with "):". For example "): set the IP
        // address to " is first trimmed at its end, then loses the bracket, and the second trim
        // takes ": " away, leaving "set the IP address to".
        if (!piece.empty() && piece.front() == ')') {
            piece.erase(0, 1);
            trim(" :?");
        }
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
        start = end + 1;
    }
    return pieces;
}

std::size_t word_count(const std::string& text) {
    // Counts spaces and adds one, so it fits texts without doubled spaces or spaces at the ends,
    // as fixed_pieces returns them. An empty text would count as one word.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ')) + 1;
}

// `piece` as a JavaScript regular expression writes it: "\(now".
std::string regex_escaped(const std::string& piece) {
    std::string escaped;
    for (const char c : piece) {
        // The characters with a meaning of their own in a JavaScript pattern, and the slash, which
        // would end a pattern literal. "(now" becomes "\(now"; a piece without such characters
        // comes back as it was.
        if (std::string("\\^$.|?*+()[]{}/").find(c) != std::string::npos) {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

// The page takes devipctl's words from the server (/api/vocabulary, the
// records' fields): its files hold no clause of an explanation or a meaning,
// and none of the fixed words of the server's question or plan counts, as
// written or as a pattern that would parse them back.
TEST_F(ServeHttp, ThePageHoldsNoCopyOfTheServersWords) {
    start();
    const auto served = client().Get("/api/vocabulary", with_token(service.settings.token));
    ASSERT_TRUE(served);
    ASSERT_EQ(served->status, 200);
    const auto vocabulary = sampled(nlohmann::json::parse(served->body));
    // What is served must equal what the function gives when called here, so the pieces taken from
    // it below are the server's real words.
    EXPECT_EQ(vocabulary, nlohmann::json::parse(json_text(vocabulary_json())));

    struct Words {
        std::string from;
        std::string piece;
        bool literal;  // false: a single word like "(now" is looked for only as a pattern
    };
    std::vector<Words> words;
    // `least` is the smallest number of words that is searched for as written, because a short
    // word could turn up in the page by chance. A shorter piece is kept only where `parenthesis`
    // allows it and it begins with "(", and is then searched for as a pattern alone.
    const auto add = [&words](const std::string& from, const std::vector<std::string>& pieces,
                              std::size_t least, bool parenthesis) {
        for (const auto& piece : pieces) {
            if (word_count(piece) >= least || (parenthesis && piece.front() == '(')) {
                words.push_back({from, piece, word_count(piece) >= least});
            }
        }
    };
    for (const auto& [table, text] : {std::pair{"conflicts", "explanation"}, std::pair{"outcomes", "meaning"},
                                      std::pair{"exit_statuses", "meaning"}}) {
        for (const auto& entry : vocabulary[table]) {
            // Explanations are cut at punctuation, so a copy of a single clause is noticed and not
            // just one of the whole sentence. Three words are the least here.
            add(std::string(table) + " " + entry[text].get<std::string>(),
                fixed_pieces(entry[text].get<std::string>(), ";,:()", {}), 3, false);
        }
    }
    for (const char* body : {R"({"uid":"a1b2c3d400000002","action":"set-ip","address":"198.18.7.7/16"})",
                             R"({"uid":"a1b2c3d400000002","action":"set-root-ip","address":"198.18.9.9/16"})",
                             R"({"uid":"a1b2c3d400000002","action":"dhcp-on"})",
                             R"({"uid":"a1b2c3d400000002","action":"dhcp-off","address":"198.18.7.8/16"})"}) {
        const auto result = post("/api/check", body);
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << result->body;
        const auto answer = nlohmann::json::parse(result->body);
        const auto& parts = answer["confirm_parts"];
        // The parts of a question that differ from device to device. The settings are added as
        // "ip/mask", the way the question writes them, and only for the sides that exist.
        std::vector<std::string> variables = {parts["uid"]};
        for (const char* side : {"before", "after"}) {
            if (!parts[side].is_null()) {
                variables.push_back(parts[side]["ip"].get<std::string>() + "/" +
                                    parts[side]["mask"].get<std::string>());
            }
        }
        add("the question " + answer["confirm"].get<std::string>(),
            fixed_pieces(answer["confirm"], "", variables), 2, true);
    }
    const auto plan = client().Post("/api/plan/check", with_token(service.settings.token), PLAN, "text/csv");
    ASSERT_TRUE(plan);
    const std::string counts = nlohmann::json::parse(plan->body).value("summary_text", "");
    // "change 1, unchanged 1, not found 1" is cut at commas and digits; of "change", "unchanged"
    // and "not found" only the last has the two words asked for.
    add("the plan's counts " + counts, fixed_pieces(counts, ",0123456789", {}), 2, false);
    // Since 1.4.0 serve says these too: the page shows them as served.
    add("the server's newer words",
        {"serve restarted: open the address it printed", "and may be off or elsewhere", "devices share",
         "not heard for", "has this PC's own address", "is announced from two places"},
        2, false);
    // Without this the test would pass with an empty list, for instance if the vocabulary's tables
    // had been renamed and gave nothing.
    ASSERT_GT(words.size(), 20U);  // the tables and the questions gave their words

    for (const char* name : {"app.js", "index.html"}) {
        const EmbeddedFile* file = find_embedded_file(name);
        ASSERT_NE(file, nullptr) << name;
        // Built from pointer and size, so the embedded data needs no terminating zero and a zero
        // byte inside would not cut it short.
        const std::string page(reinterpret_cast<const char*>(file->data), file->size);
        for (const auto& [from, piece, literal] : words) {
            if (literal) {
                EXPECT_EQ(page.find(piece), std::string::npos)
                    << name << " holds \"" << piece << "\" of " << from;
            }
            const std::string pattern = regex_escaped(piece);
            // Where escaping changes nothing the pattern is the same text, and a second search
            // would add nothing.
            if (pattern != piece) {
                EXPECT_EQ(page.find(pattern), std::string::npos)
                    << name << " parses \"" << piece << "\" of " << from;
            }
        }
    }
}

// The refusal names the holder (this process: the first server listens in
// it) and says how to serve elsewhere.
TEST_F(ServeHttp, ASecondServerOnTheSamePortIsRefusedNamingItsHolder) {
    start();
    WebService second;
    // The port that the first server really got, not the 0 from its settings, so the two are sure
    // to collide.
    second.settings.port = service.port;
    second.settings.token = make_token();
    Problem problem;
    EXPECT_NE(start_web_service(second, problem), 0);
    const std::string port = std::to_string(service.port);
    // Both servers live in this process, so the holder that the message names is this test program
    // with its own process id.
    const std::string holder = "ctl_serve_test (pid " + std::to_string(getpid()) + ")";
    EXPECT_EQ(problem.message, "cannot listen on 127.0.0.1 port " + port + ": held by " + holder);
    // A port in use is reported as a matter of the surroundings and not of the input, and the
    // advice below offers both ways out: ending the holder or choosing another port.
    EXPECT_EQ(problem.exit_status, EXIT_ENVIRONMENT);
    EXPECT_EQ(problem.advice,
              "end " + holder + " holding port " + port +
                  " or wait for it, then run it again; or serve on another port with --port P "
                  "(--port 0: one the system picks)");
    // The stop is called on a service whose start failed, so it has to cope with one that does not
    // listen.
    stop_web_service(second);
}

TEST_F(ServeHttp, TheListAndItsCsvShowWhatWasHeard) {
    start();
    const auto devices = client().Get("/api/devices", with_token(service.settings.token));
    ASSERT_TRUE(devices);
    const auto list = sampled(nlohmann::json::parse(devices->body))["devices"];
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0]["conflicts"], nlohmann::json::array());
    EXPECT_EQ(list[1]["conflicts"], nlohmann::json::parse(R"(["no_local_subnet"])"));
    EXPECT_EQ(list[0]["uid"], UID);
    EXPECT_EQ(list[0]["ip"], "198.18.0.12");
    EXPECT_EQ(list[0]["mask"], "255.254.0.0");
    EXPECT_EQ(list[0]["interface"], "p1");
    // The devices are stamped when the list is asked for, so the real value is close to 0; the
    // wide bound leaves room for a slow machine.
    EXPECT_LT(list[0]["heard_ms_ago"].get<long>(), 10000);
    const auto csv = client().Get("/api/devices.csv", with_token(service.settings.token));
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->body,
              "uid,ip,mask,interface,last_heard,conflicts\n"
              "a1b2c3d400000002,198.18.0.12,255.254.0.0,p1,0,\n"
              "a1b2c3d400000003,198.18.0.13,255.254.0.0,p1,0,no_local_subnet\n");
    // apply reads it as a plan that changes nothing, past the columns it ignores.
    std::vector<PlanRow> rows;
    std::vector<PlanError> errors;
    // The exported list reads back as a plan without errors. The first error is printed only if
    // there is one, as errors[0] on an empty list would be out of bounds.
    EXPECT_EQ(parse_plan(csv->body, rows, errors), 0) << (errors.empty() ? "" : plan_error_text(errors[0]));
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[1].address, (Ipv4Bytes{198, 18, 0, 13}));
    // An interface named with a comma or a quote (Windows names its own) is quoted, and read back.
    const auto now = std::chrono::steady_clock::now();
    // CSV puts such a field in quotes and doubles the quotes inside: LAN "2", left is written as
    // "LAN ""2"", left". Without that the comma would shift the columns after it.
    const std::string odd =
        devices_csv({{0xa1, {198, 18, 0, 11}, {255, 254, 0, 0}, "LAN \"2\", left", now, {}}}, now);
    EXPECT_EQ(odd,
              "uid,ip,mask,interface,last_heard,conflicts\na1,198.18.0.11,255.254.0.0,\"LAN \"\"2\"\", "
              "left\",0,\n");
    EXPECT_EQ(parse_plan(odd, rows, errors), 0) << (errors.empty() ? "" : plan_error_text(errors[0]));
}

// --token-file: a missing or empty file gets a new token, private to its
// owner, and gives the same one back; anything that others could read, that
// is not ours or not a regular file, or that holds no token is refused.
TEST(ServeToken, AFileKeepsTheTokenAndOnlyAPrivateOneIsTaken) {
    // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the
    // six X.
    char folder_template[] = "/tmp/devip-token-XXXXXX";
    const char* folder = ::mkdtemp(folder_template);
    ASSERT_NE(folder, nullptr);
    const std::string dir = folder;
    const std::string path = dir + "/token";
    std::string first;
    std::string error;
    // The file does not exist yet, so this call creates it and returns the token that it wrote.
    ASSERT_EQ(token_from_file(path, first, error), 0) << error;
    EXPECT_EQ(first.size(), 2 * TOKEN_BYTES);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file-type bits from the mode; 0600 leaves reading and writing to the
    // owner and nothing to others.
    EXPECT_EQ(status.st_mode & 0777, 0600U);
    std::string again;
    // The second call finds the file and must return its content, or open pages would lose their
    // token at every restart.
    ASSERT_EQ(token_from_file(path, again, error), 0) << error;
    EXPECT_EQ(again, first) << "the token did not survive";

    // The mode is set with a chmod of its own, since the one fopen gives depends on the process's
    // umask.
    const auto write = [](const std::string& file, const std::string& text, mode_t mode) {
        std::FILE* out = std::fopen(file.c_str(), "w");
        std::fputs(text.c_str(), out);
        std::fclose(out);
        ::chmod(file.c_str(), mode);
    };
    write(dir + "/empty", "", 0600);
    std::string fresh;
    ASSERT_EQ(token_from_file(dir + "/empty", fresh, error), 0) << error;
    EXPECT_NE(fresh, first);
    // This file holds a valid token, so its mode is the one reason left to refuse it. The link and
    // the file of another owner are built on the same principle.
    write(dir + "/readable", first + "\n", 0640);
    write(dir + "/garbage", "not a token\n", 0600);
    ASSERT_EQ(::symlink(path.c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0700), 0);
    write(dir + "/theirs", first + "\n", 0600);
    // Giving a file away normally needs root. Where the chown fails, the file still belongs to
    // this user and would rightly be accepted, so its case is skipped below.
    const bool chowned = ::chown((dir + "/theirs").c_str(), 65534, 65534) == 0;  // only as root
    const struct {
        const char* name;
        const char* why;
    } refused[] = {
        {"readable", "others may read or write it (chmod 600 mends that)"},
        {"garbage", "it holds no token (32 lower-case hex digits on one line)"},
        {"link", "it is a symbolic link, not a regular file"},
        {"folder", "not a regular file"},
        {"theirs", "it is not owned by this user"},
    };
    for (const auto& c : refused) {
        if (std::string(c.name) == "theirs" && !chowned) {
            continue;
        }
        // A recognisable start value: a refusal must leave the caller's token as it was and not
        // hand back half a result.
        std::string token = "unchanged";
        EXPECT_EQ(token_from_file(dir + "/" + c.name, token, error), 1) << c.name;
        // The message names the option and the full path, so the user sees which file is meant;
        // the reason is compared separately.
        EXPECT_NE(error.find("--token-file " + dir + "/" + c.name + ": "), std::string::npos) << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(token, "unchanged");
    }
    // The files go first, as rmdir removes empty folders only.
    for (const char* name : {"token", "empty", "readable", "garbage", "link", "theirs"}) {
        std::remove((dir + "/" + name).c_str());
    }
    ::rmdir((dir + "/folder").c_str());
    ::rmdir(dir.c_str());
}

// Addresses from A up: the others' and this PC's passed over, the subnet's
// end a refusal; the CSV is a plan that apply reads.
TEST(ServeBulk, AddressesFromAUpPassOverTakenOnesWithinTheSubnet) {
    const std::vector<HostAddress> host = {{{198, 18, 7, 3}, {255, 255, 0, 0}, "p1", true}};
    const std::vector<HeardDevice> heard = {{0xa1, {198, 18, 0, 11}, {255, 254, 0, 0}, 0, 0},
                                            {0xb1, {198, 18, 7, 2}, {255, 255, 0, 0}, 0, 0},
                                            {0xa2, {198, 18, 7, 4}, {255, 255, 0, 0}, 0, 0}};
    // In the first case a1 gets .1; .2 and .3 are passed over, a2 gets .4 because that is its own,
    // and a3 the next, .5. With /30 the usable addresses are .1 and .2; .2 is taken, so there is
    // room for one of the three. A root address is the same for the whole plan and written into
    // columns of its own.
    const struct {
        std::vector<std::uint64_t> uids;
        std::string from, mask, root_ip;
        std::string csv_or_error;
    } cases[] = {
        {{0xa1, 0xa2, 0xa3},
         "198.18.7.1/16",
         "",
         "",
         "uid,ip,mask\na1,198.18.7.1,255.255.0.0\na2,198.18.7.4,255.255.0.0\na3,198.18.7.5,255.255.0.0\n"},
        {{0xa1},
         "198.18.7.1",
         "255.255.0.0",
         "198.51.100.200/24",
         "uid,ip,mask,root_ip,root_mask\na1,198.18.7.1,255.255.0.0,198.51.100.200,255.255.255.0\n"},
        {{0xa1, 0xa2, 0xa3},
         "198.18.7.1/30",
         "",
         "",
         "from 198.18.7.1 up, 198.18.7.1/255.255.255.252 has room for 1 of the 3 devices"},
        {{0xa1}, "198.18.7.0/24", "", "", "from: 198.18.7.0 is the network address of mask 255.255.255.0"},
        {{0xa1}, "198.18.7.1/16", "", "198.51.100.0/24", "root_ip: 198.51.100.0 is the network address"},
    };
    for (const auto& c : cases) {
        std::string csv;
        std::string error;
        const int made = bulk_plan(c.uids, c.from, c.mask, c.root_ip, "", host, heard, csv, error);
        // The expected text decides what is expected: one that begins with the CSV header means
        // success, anything else is the beginning of an error message.
        if (c.csv_or_error.rfind("uid,", 0) == 0) {
            EXPECT_EQ(made, 0) << error;
            EXPECT_EQ(csv, c.csv_or_error);
            std::vector<PlanRow> rows;
            std::vector<PlanError> errors;
            EXPECT_EQ(parse_plan(csv, rows, errors), 0);
            // Reading the CSV back gives one row for each device asked for, so none was lost or
            // listed twice.
            EXPECT_EQ(rows.size(), c.uids.size());
        } else {
            EXPECT_EQ(made, 1) << csv;
            EXPECT_EQ(error.rfind(c.csv_or_error, 0), 0U) << error;
        }
    }
}

// A device heard once is stale after STALE_UNKNOWN_MS, one with a period
// after STALE_PERIODS of it, never before STALE_MIN_MS.
TEST(ServeRecords, StaleIsPastTwoPeriodsNeverSoonerThanTheFloor) {
    // A period of 0 stands for a device without a known one. At 2000 ms two periods are 4000, and
    // exactly 4000 is still fresh while 4001 is stale. At 300 ms two periods would be 600, but 900
    // is still fresh: the floor applies.
    const struct {
        std::uint32_t period_ms;
        std::int64_t heard_ms_ago;
        bool stale;
    } cases[] = {
        {0, STALE_UNKNOWN_MS, false},
        {0, STALE_UNKNOWN_MS + 1, true},
        {2000, 4000, false},
        {2000, 4001, true},
        {300, 900, false},
        {300, STALE_MIN_MS + 1, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(device_stale(c.period_ms, c.heard_ms_ago), c.stale) << c.period_ms << " " << c.heard_ms_ago;
    }
    EXPECT_EQ(heard_ago_text(1400), "just now");
    // Part units are cut off and not rounded up: 23400 ms is 23 s, and 250000 ms, a little over
    // 4.16 minutes, is 4 min.
    EXPECT_EQ(heard_ago_text(23400), "23 s ago");
    EXPECT_EQ(heard_ago_text(250000), "4 min ago");
}

// The problems come first: counted per shared address or per device in the
// server's words, the notes left out; stale devices marked, and their question
// says since when they are silent; the devices forgotten said in words.
TEST_F(ServeHttp, ProblemsStaleDevicesAndForgottenOnesAreSaidByTheServer) {
    const auto now = std::chrono::steady_clock::now();
    // The ages are counted from one moment taken at the start of the test, unlike the fixture's
    // list, which stamps its devices anew at each call. They grow by the time the test itself
    // takes.
    service.settings.devices = [now](std::string& listening) {
        listening = "listening on p1";
        const auto ago = [now](int ms) { return now - std::chrono::milliseconds(ms); };
        // a1 and a2 share an address on different interfaces, a3 has this PC's, and a6 is heard
        // from two places. With a period of 500 ms, a4 at 23000 ms is long stale, while a5 at 900
        // ms is not.
        return std::vector<ListedDevice>{
            {0xa1, {198, 18, 40, 5}, {255, 254, 0, 0}, "p1", ago(0), {Conflict::duplicate_ip}, 500},
            {0xa2, {198, 18, 40, 5}, {255, 254, 0, 0}, "p2", ago(0), {Conflict::duplicate_ip}, 500},
            {0xa3, {198, 51, 100, 1}, {255, 255, 255, 0}, "p1", ago(0), {Conflict::local_address}, 500},
            {0xa4, {198, 18, 0, 14}, {255, 254, 0, 0}, "p1", ago(23000), {Conflict::no_local_subnet}, 500},
            {0xa5, {198, 18, 0, 15}, {255, 254, 0, 0}, "p1", ago(900), {}, 500},
            {0xa6, {198, 18, 0, 16}, {255, 254, 0, 0}, "p1", ago(0), {Conflict::duplicate_uid}, 500}};
    };
    // Atomic because the server's threads read it through the callback while the test changes it
    // between two requests.
    std::atomic<std::uint64_t> forgotten{0};
    service.settings.forgotten = [&forgotten] { return forgotten.load(); };
    service.settings.forget_ms = 60000;
    start();
    const auto table = [this] {
        const auto result = client().Get("/api/devices", with_token(service.settings.token));
        return result ? sampled(nlohmann::json::parse(result->body)) : nlohmann::json::object();
    };
    auto listed = table();
    // Three problems from four devices: a1 and a2 make one entry with both UIDs. The order is not
    // that of the list, as a3 and a6 come before the shared address. a4's conflict is missing
    // here, as it is a note and not a problem.
    EXPECT_EQ(listed["problems"], nlohmann::json::parse(R"json([
        {"conflict":"local_address","uids":["a3"],"text":"a3 has this PC's own address 198.51.100.1"},
        {"conflict":"duplicate_uid","uids":["a6"],"text":"a6 is announced from two places (p1)"},
        {"conflict":"duplicate_ip","uids":["a1","a2"],"text":"2 devices share 198.18.40.5"}])json"));
    std::vector<bool> stale;
    for (const auto& device : listed["devices"]) {
        stale.push_back(device["stale"]);
    }
    // One flag per device in the order of the list; a4 alone is stale.
    EXPECT_EQ(stale, (std::vector<bool>{false, false, false, true, false, false}));
    EXPECT_EQ(listed["forgotten"], 0);
    EXPECT_EQ(listed["forgotten_text"], "");
    forgotten = 2;
    // The poll before saw a count of 0, so the 2 is news to this one. The time in the text is the
    // forget_ms of 60000 set above.
    listed = table();
    EXPECT_EQ(listed["forgotten_text"], "2 devices not heard for 60 s removed");

    const auto question = [this](const char* uid) {
        const auto result =
            post("/api/check",
                 std::string(R"({"action":"set-ip","address":"198.18.7.7/16","uid":")") + uid + "\"}");
        return result ? sampled(nlohmann::json::parse(result->body)) : nlohmann::json::object();
    };
    // The note stands both in a field of its own and at the end of the question, so whichever of
    // the two the page shows, the user is told before confirming.
    const auto silent = question("a4");
    EXPECT_EQ(silent.value("stale", ""), "it was last heard 23 s ago, and may be off or elsewhere");
    EXPECT_EQ(
        silent.value("confirm", ""),
        "Device a4 (now 198.18.0.14/255.254.0.0): set the IP address to 198.18.7.7/255.255.0.0? Note: it was "
        "last heard 23 s ago, and may be off or elsewhere.");
    // For a device heard recently the key is missing altogether, not empty.
    EXPECT_FALSE(question("a5").contains("stale"));
}

// Only the latest forgetting is told (those FORGETTING_JOINED apart as one),
// less the devices heard again, and for FORGETTING_TOLD at most: one poll
// after another.
TEST(ServeForgetting, TheLatestForgettingIsToldUntilItsDevicesAreHeardAgainOrForAMinute) {
    struct Poll {
        std::vector<std::uint64_t> listed;
        std::uint64_t total;  // the board's count so far
        int at_s;
        std::uint64_t told;
        const char* what;
    };
    // The polls build on one another. The first sets the base of 3. At 2 s the count is 5 and
    // devices 3 and 4 are gone: 2 are told; at 3 s device 3 is back, leaving 1; at 62 s the minute
    // is over. Forgettings at 70 s and 74 s stay apart, so 1 is told; those at 135 s and 137 s are
    // joined to 2, and their minute runs from the first, ending at 195 s.
    const Poll polls[] = {
        {{1, 2, 3, 4, 5}, 3, 0, 0, "forgotten before the first poll: never listed, not told"},
        {{1, 2, 3, 4, 5}, 3, 1, 0, "nothing new"},
        {{1, 2, 5}, 5, 2, 2, "3 and 4 forgotten"},
        {{1, 2, 3, 5}, 5, 3, 1, "3 heard again"},
        {{1, 2, 3, 5}, 5, 61, 1, "4 still missing, 59 s on"},
        {{1, 2, 3, 5}, 5, 62, 0, "a minute on"},
        {{1, 2, 3, 5}, 6, 70, 1, "one forgotten, not listed last time: only the minute ends it"},
        {{1, 2, 3, 5}, 7, 74, 1, "the latest forgetting only, the one before not added"},
        {{1, 2, 3, 5}, 7, 134, 0, "a minute on"},
        {{1, 3, 5}, 8, 135, 1, "2 forgotten"},
        {{1, 5}, 9, 137, 2, "3 forgotten a sweep later: one forgetting"},
        {{1, 2, 5}, 9, 138, 1, "2 heard again"},
        {{1, 2, 5}, 9, 195, 0, "a minute after the first of them"},
        {{5}, 10, 200, 1, "three went, one forgotten (a full table): which is unknown"},
        {{1, 2, 3, 5}, 10, 201, 1, "so the minute ends it, not their return"},
        {{1, 2, 3, 5}, 10, 260, 0, "a minute on"},
        {{3}, 13, 270, 3, "three forgotten"},
        {{1, 2, 3, 5}, 13, 271, 0, "all three heard again"},
    };
    const auto start = std::chrono::steady_clock::now();
    // Carries what was listed and told from one poll to the next, so the same object has to go
    // through all of them, in order.
    Forgetting note;
    for (const auto& poll : polls) {
        std::vector<ListedDevice> listed;
        for (const auto uid : poll.listed) {
            listed.push_back({uid, {198, 18, 0, 10}, {255, 254, 0, 0}, "p1", start, {}, 500});
        }
        // The time is passed in as start plus at_s, so several minutes are played through without
        // waiting.
        EXPECT_EQ(forgotten_to_tell(note, poll.total, listed, start + std::chrono::seconds(poll.at_s)),
                  poll.told)
            << poll.what;
    }
}

// Over HTTP: forgotten counts every device so far; forgotten_text says the
// latest forgetting, and nothing once those devices are heard again.
TEST_F(ServeHttp, TheForgottenLineGoesOnceThoseDevicesAreHeardAgain) {
    std::atomic<bool> back{true};
    service.settings.devices = [&back](std::string& listening) {
        listening = "listening on p1";
        std::vector<ListedDevice> devices{
            {0xa1, {198, 18, 0, 11}, {255, 254, 0, 0}, "p1", std::chrono::steady_clock::now(), {}, 500}};
        // Stands for the second device being heard or not; the callback looks at it anew on each
        // request.
        if (back) {
            devices.push_back(
                {0xa2, {198, 18, 0, 12}, {255, 254, 0, 0}, "p1", std::chrono::steady_clock::now(), {}, 500});
        }
        return devices;
    };
    std::atomic<std::uint64_t> forgotten{0};
    service.settings.forgotten = [&forgotten] { return forgotten.load(); };
    service.settings.forget_ms = 4000;
    start();
    const auto table = [this] {
        const auto result = client().Get("/api/devices", with_token(service.settings.token));
        return result ? sampled(nlohmann::json::parse(result->body)) : nlohmann::json::object();
    };
    // More than a check: this first poll is where the service sees a2 listed. A forgetting from
    // before the first poll would not be told at all.
    EXPECT_EQ(table()["forgotten_text"], "");
    // The device leaves the list and the count goes up before the next request, as both belong to
    // one forgetting.
    back = false;
    forgotten = 1;
    auto listed = table();
    EXPECT_EQ(listed["forgotten"], 1);
    EXPECT_EQ(listed["forgotten_text"], "1 device not heard for 4 s removed");
    EXPECT_EQ(table()["forgotten_text"], "1 device not heard for 4 s removed") << "said on the next poll too";
    back = true;
    listed = table();
    // The total stays at 1 because it counts what has been forgotten so far; only the sentence
    // disappears when the device returns.
    EXPECT_EQ(listed["forgotten"], 1);
    EXPECT_EQ(listed["forgotten_text"], "");
}

TEST_F(ServeHttp, ABulkChangeAnswersItsPlanAsCsv) {
    start();
    const auto bulk = [this](const std::string& body) {
        return client().Post("/api/plan/bulk", with_token(service.settings.token), body, "application/json");
    };
    // The UIDs are not in ascending order, and the addresses are given out in the order of the
    // request: the device ending in 03 gets .1 and the one ending in 02 gets .2.
    const auto made = bulk(R"({"uids":["a1b2c3d400000003","a1b2c3d400000002"],"from":"198.18.7.1/16"})");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->status, 200) << made->body;
    EXPECT_EQ(
        made->body,
        "uid,ip,mask\na1b2c3d400000003,198.18.7.1,255.255.0.0\na1b2c3d400000002,198.18.7.2,255.255.0.0\n");
    // Refused for an empty list, a UID that is not hex, and an address without a mask; the start
    // of each message names the field that is wrong.
    for (const auto& [body, error] :
         {std::pair{R"({"uids":[],"from":"198.18.7.1/16"})",
                    "choose the devices first (uids: a list of UIDs)"},
          std::pair{R"({"uids":["xyz"],"from":"198.18.7.1/16"})",
                    "uids: \"xyz\" is not a UID (1 to 16 hex digits)"},
          std::pair{R"({"uids":["a1"],"from":"198.18.7.1"})",
                    "from: no mask for 198.18.7.1: give MASK or write 198.18.7.1/PREFIX"}}) {
        const auto refused = bulk(body);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400);
        EXPECT_EQ(nlohmann::json::parse(refused->body).value("error", ""), error) << body;
    }
}

// A plan's run: its progress while a row is in flight, then its tally with
// every row (the ones not sent too) and the lines that failed; a failed job
// is done in serve's record, its status saying how it ended (the page lists
// it as failed).
TEST_F(ServeHttp, APlansProgressAndTallyCountEveryRowAndNameTheFailedLines) {
    service.settings.hearing = [] {
        Hearing hearing;
        hearing.devices = {{0xa1b2c3d400000002ULL, {198, 18, 0, 12}, {255, 254, 0, 0}, 0, 1, 0},
                           {0xa1b2c3d400000003ULL, {198, 18, 0, 13}, {255, 254, 0, 0}, 0, 2, 0},
                           {0xa1b2c3d400000004ULL, {198, 18, 0, 14}, {255, 254, 0, 0}, 0, 3, 0}};
        return hearing;
    };
    // The first row's device never takes its order.
    service.settings.exchange = [this, taken = service.settings.exchange](const ConfigCommand& order,
                                                                          const ChangeOutcome& change) {
        // The other devices go on to the fixture's exchange, of which the capture keeps a copy
        // made before this function takes its place.
        if (change.change.uid != 0xa1b2c3d400000002ULL) {
            return taken(order, change);
        }
        // Neither delivered nor replied is set, so this order counts as one without an answer.
        CommandReport silent;
        silent.result = 10065;
        return silent;
    };
    start();
    // Held in the exchange, this row stays in flight long enough for the progress to be read.
    hold(0xa1b2c3d400000003ULL);
    const auto applied = client().Post("/api/plan/apply", with_token(service.settings.token),
                                       "uid,ip,mask\n"
                                       "a1b2c3d400000002,198.18.7.7/16,\n"
                                       "a1b2c3d400000003,198.18.7.8/16,\n"
                                       "a1b2c3d400000004,198.18.0.14,255.254.0.0\n"
                                       "a1b2c3d400000009,198.18.9.9/16,\n",
                                       "text/csv");
    ASSERT_TRUE(applied);
    ASSERT_EQ(applied->status, 202) << applied->body;
    const auto jobs = sampled(nlohmann::json::parse(applied->body))["jobs"];
    // Two of the four rows need an order; they are the jobs, and they carry the number of their
    // plan.
    ASSERT_EQ(jobs.size(), 2U);
    EXPECT_EQ(jobs[0]["plan"], 1);
    const auto failed = finished_job(jobs[0]["job"].get<std::uint64_t>());
    EXPECT_EQ(failed["state"], "done");
    EXPECT_EQ(failed["status"], EXIT_NO_ANSWER);
    // What to do next, in the row's record as apply gives it.
    EXPECT_NE(failed["change"].value("advice", "").find("devipctl doctor"), std::string::npos) << failed;
    const auto plan = [this] {
        const auto result = client().Get("/api/jobs", with_token(service.settings.token));
        return result ? sampled(nlohmann::json::parse(result->body))["plans"].at(0)
                      : nlohmann::json::object();
    };
    // The first row's end and the second row's start are not one event, so the test polls, for
    // about 5 s at most, until the second shows as in flight. A timeout is then reported by the
    // checks below.
    for (int tries = 0; tries < 500 && plan()["in_flight"] != 1; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto run = plan();
    // Progress counts the jobs, 2, and not the plan's 4 rows: one has failed and is therefore
    // done, the other is held.
    EXPECT_EQ(run["progress"], "1/2 done, 1 in flight");
    EXPECT_EQ(run["ended"], false);
    release_all();
    EXPECT_EQ(finished_job(jobs[1]["job"].get<std::uint64_t>())["state"], "done");
    run = plan();
    EXPECT_EQ(run["progress"], "2/2 done");
    EXPECT_EQ(run["ended"], true);
    // The tally counts rows again: 1 + 1 + 1 + 1 gives the plan's 4. The bracket repeats the
    // failed ones by reason.
    EXPECT_EQ(run["tally_text"], "applied 1, unchanged 1, failed 1, not found 1 (no answer 1)");
    EXPECT_EQ(run["tally"]["failed"], 1);
    // The line number in the file, which lets the user find the row to repeat.
    EXPECT_EQ(run["failed_lines"], nlohmann::json::parse("[2]"));
}

TEST_F(ServeHttp, AFullTableSaysHowManyAnnouncementsItDropped) {
    std::atomic<std::uint64_t> dropped{0};
    // Replaces the setting before the start; the callback then reads the current count at each
    // request.
    service.settings.dropped = [&dropped] { return dropped.load(); };
    start();
    const auto table = [this] {
        const auto result = client().Get("/api/devices", with_token(service.settings.token));
        return result ? sampled(nlohmann::json::parse(result->body)) : nlohmann::json::object();
    };
    const auto calm = table();
    EXPECT_EQ(calm["dropped"], 0);
    EXPECT_EQ(calm["listening"].get<std::string>().find("table full"), std::string::npos);
    dropped = 90754;
    const auto flooded = table();
    EXPECT_EQ(flooded["dropped"], 90754);
    // The drops are added to the text about listening, where the page shows them without a field
    // of its own to look at; with a count of 0 nothing is added.
    EXPECT_NE(
        flooded["listening"].get<std::string>().find("table full: 90754 announcements dropped (a flood?)"),
        std::string::npos)
        << flooded["listening"];
}

TEST_F(ServeHttp, SlowConnectionsHoldNoThreadThatANormalRequestNeeds) {
    // A deadline far beyond the normal request's wait: it is answered while every slow one is held.
    service.settings.request_deadline = std::chrono::seconds(30);
    start();
    constexpr int SLOW = 40;  // more than httplib's own pool of threads
    std::vector<std::unique_ptr<RawConnection>> slow;
    // The vector keeps the connections open until the test ends, since their destructor closes
    // them.
    for (int i = 0; i < SLOW; ++i) {
        slow.push_back(std::make_unique<RawConnection>(service.port));
        ASSERT_TRUE(slow.back()->connected());
    }
    // Half of them send a header that never ends, a byte at a time; the others nothing.
    for (int i = 0; i < SLOW; i += 2) {
        // Every second connection, 20 in all, has begun a request whose last header is still open,
        // so the server cannot answer it yet.
        slow[i]->send("GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    }
    std::atomic<bool> done{false};
    // Sends a byte to each open header about every 200 ms. The pause is cut into ten parts of 20
    // ms so that the join below need not wait for a whole one.
    std::thread trickle([&] {
        while (!done) {
            for (int i = 0; i < SLOW; i += 2) {
                slow[i]->send("a");
            }
            for (int wait = 0; wait < 10 && !done; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    });
    // Time for the server to take in all the connections, so that the requests below really meet
    // them.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto http = client();
    http.set_read_timeout(std::chrono::seconds(5));
    for (int i = 0; i < 3; ++i) {
        const auto result = http.Get("/api/devices", with_token(service.settings.token));
        // EXPECT and not ASSERT: leaving the function here would destroy the thread above while it
        // is still running, and that ends the whole program.
        EXPECT_TRUE(result) << "request " << i << " unanswered while " << SLOW
                            << " slow connections are held";
        if (result) {
            EXPECT_EQ(result->status, 200);
        }
    }
    done = true;
    trickle.join();
}

// Connections that send nothing wait for their first byte without a thread:
// five times as many as there are threads leave a request its thread.
TEST_F(ServeHttp, SilentConnectionsBeyondTheThreadsLeaveRequestsTheirs) {
    service.settings.request_deadline = std::chrono::seconds(30);
    // Eight against the 40 connections opened below: if a silent one took a thread, the first
    // eight would use them all up for the 30 s of the deadline.
    service.settings.connection_limit = 8;
    start();
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 40; ++i) {
        silent.push_back(std::make_unique<RawConnection>(service.port));
        ASSERT_TRUE(silent.back()->connected());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto http = client();
    http.set_read_timeout(std::chrono::seconds(5));
    for (int i = 0; i < 3; ++i) {
        const auto result = http.Get("/api/devices", with_token(service.settings.token));
        // An ASSERT will do here, as no thread of the test's own is waiting to be joined.
        ASSERT_TRUE(result) << "request " << i << " unanswered while 40 silent connections are held";
        EXPECT_EQ(result->status, 200);
    }
}

// What follows a request that cannot be framed as the client meant it is
// never read as a request of its own: a body on a GET, the lines after a
// request line that is not HTTP. One answer, then the connection is closed.
TEST_F(ServeHttp, AnUnframedRequestGetsOneAnswerAndTheConnectionCloses) {
    start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port) + "\r\n";
    const std::string token = std::string(TOKEN_HEADER) + ": " + service.settings.token + "\r\n";
    // A complete request with a valid host and token. If the server took it for one of its own it
    // would answer it, and the count of answers below would be 2.
    const std::string inner = "GET /api/devices HTTP/1.1\r\n" + host + token + "\r\n";
    // In the first case the length covers the inner request exactly, so it is the body of the
    // outer GET. In the second the first line is no request line, and the whole inner request
    // comes after the blank line.
    const struct {
        const char* what;
        std::string sent;
    } cases[] = {
        {"a body on a GET", "GET /api/devices HTTP/1.1\r\n" + host + token +
                                "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner},
        {"a request line that is not HTTP", "BLAH\r\n" + host + "Foo: bar\r\nBaz: qux\r\n\r\n" + inner},
    };
    for (const auto& c : cases) {
        RawConnection connection(service.port);
        ASSERT_TRUE(connection.connected()) << c.what;
        connection.send(c.sent);
        bool closed = false;
        const std::string answer = connection.read_to_close(std::chrono::seconds(5), closed);
        EXPECT_TRUE(closed) << c.what;
        // Answers are counted by their status lines; the search goes on one character after each
        // find.
        std::size_t answers = 0;
        for (auto at = answer.find("HTTP/1.1 "); at != std::string::npos;
             at = answer.find("HTTP/1.1 ", at + 1)) {
            ++answers;
        }
        EXPECT_EQ(answers, 1U) << c.what << ": " << answer;
    }
}

TEST_F(ServeHttp, AConnectionWithoutAWholeRequestIsClosedAtItsDeadline) {
    // Short enough for a quick test, and far below the 50 ms steps of the drips added together.
    service.settings.request_deadline = std::chrono::milliseconds(400);
    start();
    struct Case {
        const char* name;
        std::string first;  // sent at once
        std::string drip;   // then a byte of it every 50 ms
    };
    // The header drip is over 100 bytes, more than 5 s at 50 ms each. The body case promises 200
    // bytes and drips at most 150, so it cannot become whole. The last case is answered, and it is
    // the idle connection after it that has to be closed.
    const Case cases[] = {
        {"silent", "", ""},
        {"a header byte by byte", "",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"a body that never ends",
         "POST /api/check HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port) + "\r\n" +
             TOKEN_HEADER + ": " + service.settings.token +
             "\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n",
         std::string(150, ' ')},
        {"idle after a whole request",
         "GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port) + "\r\n" +
             TOKEN_HEADER + ": " + service.settings.token + "\r\n\r\n",
         ""},
    };
    for (const auto& c : cases) {
        RawConnection connection(service.port);
        ASSERT_TRUE(connection.connected());
        connection.send(c.first);
        const auto start = std::chrono::steady_clock::now();
        bool closed = false;
        std::string answer;
        for (std::size_t at = 0; at < c.drip.size() && !closed; ++at) {
            connection.send(c.drip.substr(at, 1));
            // Reading for 50 ms is also what sets the pace of the drip, and the loop ends as soon
            // as the server closes.
            answer += connection.read_to_close(std::chrono::milliseconds(50), closed);
        }
        if (!closed) {
            // For the cases without a drip the whole wait happens here; 4 s is ten times the
            // deadline.
            answer += connection.read_to_close(std::chrono::seconds(4), closed);
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(closed) << c.name << ": still open after "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        // 50 ms less than the deadline, because the server may have begun counting when the
        // connection was made, a little before `start` was taken.
        EXPECT_GE(took, std::chrono::milliseconds(350)) << c.name << ": closed before its deadline";
        // The one case with a whole request must have its answer before the close; for the others
        // the close is what counts.
        if (std::string(c.name) == "idle after a whole request") {
            EXPECT_EQ(status_of(answer), 200) << answer;
        }
    }
    EXPECT_EQ(calls, 0U);
}

// Bytes that keep coming do not move a request's deadline: the connection
// is closed while the client still sends, long before it would have stopped.
TEST_F(ServeHttp, ATrickleDoesNotMoveTheDeadline) {
    const auto deadline = std::chrono::milliseconds(400);
    service.settings.request_deadline = deadline;
    start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port) + "\r\n";
    const std::string token = std::string(TOKEN_HEADER) + ": " + service.settings.token + "\r\n";
    const std::string whole = "GET /api/devices HTTP/1.1\r\n" + host + token + "\r\n";
    struct Case {
        const char* name;
        std::string first;  // sent at once; the trickle's deadline counts from its answer
        std::string trickle;
    };
    // None can be completed by the trickle: the headers have no end, and the body promises 4000
    // bytes, of which 80 come. In the third case a whole request comes first on the same
    // connection, so a request after an answered one has a deadline too.
    const Case cases[] = {
        {"a header", "", "GET / HTTP/1.1\r\n" + host + "X-Slow: "},
        {"a body", "",
         "POST /api/check HTTP/1.1\r\n" + host + token +
             "Content-Type: application/json\r\nContent-Length: 4000\r\n\r\n"},
        {"a second request", whole, "GET /api/devices HTTP/1.1\r\n" + host + token + "X-Slow: "},
    };
    constexpr std::size_t DRIPS = 80;  // a byte every 50 ms: ten times the deadline
    for (const auto& c : cases) {
        RawConnection connection(service.port);
        ASSERT_TRUE(connection.connected());
        // Sent in one piece, so the third case's second request begins before the first has been
        // answered.
        connection.send(c.first + c.trickle);
        bool closed = false;
        std::size_t drips = 0;
        for (; drips < DRIPS && !closed; ++drips) {
            connection.send("a");
            connection.read_to_close(std::chrono::milliseconds(50), closed);
        }
        EXPECT_TRUE(closed) << c.name << ": open through the whole trickle";
        // Half of the drips are 40, about 2 s or five times the deadline: wide enough for a slow
        // machine, and still well short of the end of the trickle.
        EXPECT_LT(drips, DRIPS / 2) << c.name << ": closed only after " << drips * 50 << " ms of trickle";
    }
    EXPECT_EQ(calls, 0U);
}

// A request that never ends its headers is cut once it passes the request's
// byte limit, long before its deadline: the server neither reads nor keeps
// more than that.
TEST_F(ServeHttp, HeadersWithoutEndAreCutAtTheRequestsByteLimit) {
    // With 30 s to go the deadline cannot be what closes the connection within this test's waits;
    // it has to be the number of bytes.
    service.settings.request_deadline = std::chrono::seconds(30);
    start();
    const std::string start_line =
        "GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port) + "\r\n";
    // The first case sends complete lines of 1009 bytes, the second a single line that does not
    // end. A limit on the length of a line alone would miss the first, a limit on finished lines
    // the second.
    const std::pair<const char*, std::string> cases[] = {
        {"header lines without end", "X-Pad: " + std::string(1000, 'a') + "\r\n"},
        {"one header line without end", std::string(1024, 'a')},
    };
    // Far beyond the limit and what the kernel's buffers of both ends hold.
    constexpr std::size_t TOTAL = std::size_t{64} << 20U;
    for (const auto& [name, piece] : cases) {
        RawConnection connection(service.port);
        ASSERT_TRUE(connection.connected());
        // The second case needs a header name in front, so that its bytes are the value of one
        // header; the pieces of the first bring their own.
        connection.send(start_line + (piece.back() == '\n' ? "" : "X-Pad: "));
        const std::size_t sent = connection.send_repeatedly(piece, TOTAL, std::chrono::seconds(5));
        // Reaching the total would mean that the server went on reading. A send that fails or
        // stays blocked for 5 s ends the count earlier.
        EXPECT_LT(sent, TOTAL) << name << ": the server took " << sent << " bytes";
        bool closed = false;
        connection.read_to_close(std::chrono::seconds(5), closed);
        EXPECT_TRUE(closed) << name << ": still open after " << sent << " bytes";
    }
}

// What clients send beside one plain request: leave to send a body (given
// only once the guard let the request in), HEAD, requests sent back to back,
// and a query written with escapes.
TEST_F(ServeHttp, ClientsAreAnsweredAsHttpSaysWhateverTheirWay) {
    start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port) + "\r\n";
    const std::string token = std::string(TOKEN_HEADER) + ": " + service.settings.token + "\r\n";
    const std::string change = R"({"uid":"a1b2c3d400000002","action":"set-ip","address":"198.18.7.7/16"})";
    // Ends without the blank line that closes the headers, so the cases below can add the token or
    // leave it out. With Expect: 100-continue the client holds back the body until the server
    // agrees.
    const std::string waiting = "POST /api/check HTTP/1.1\r\nConnection: close\r\n" + host +
                                "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                                std::to_string(change.size()) + "\r\n";
    const std::string devices = "GET /api/devices HTTP/1.1\r\n" + host + token + "\r\n";
    // Room for "%", two hex digits and the terminating zero.
    char first[4];  // the token's first digit escaped: %3X or %6X
    // "%%" writes the percent sign and "%02X" the character's code: '3' gives %33 and 'a' gives
    // %61. After unescaping the token has to be the same as before.
    std::snprintf(first, sizeof first, "%%%02X", static_cast<unsigned char>(service.settings.token[0]));
    const std::string escaped = first + service.settings.token.substr(1);
    struct Case {
        const char* name;
        std::string request;
        std::string body;  // sent once the server answered 100
        std::vector<int> statuses;
        bool has_body;  // the last answer carries one
    };
    // Without a token the refusal comes in place of the 100, so the body is not asked for. The
    // three requests sent together get three answers in order on one connection. HEAD answers with
    // the length but without the body. The path of 60000 characters is refused with 414 although
    // its token is right.
    const Case cases[] = {
        {"leave to send, given", waiting + token + "\r\n", change, {100, 200}, true},
        {"leave to send, no token", waiting + "\r\n", change, {403}, true},
        {"HEAD", "HEAD /favicon.ico HTTP/1.1\r\nConnection: close\r\n" + host + "\r\n", "", {200}, false},
        {"back to back",
         devices + devices + "GET /api/jobs HTTP/1.1\r\nConnection: close\r\n" + host + token + "\r\n",
         "",
         {200, 200, 200},
         true},
        {"escaped query",
         "GET /?token=" + escaped + " HTTP/1.1\r\nConnection: close\r\n" + host + "\r\n",
         "",
         {200},
         true},
        // Routes are patterns: a path as long as the headers may be is never matched against them.
        {"a long path",
         "GET /" + std::string(60000, 'a') + ".html?token=" + service.settings.token + " HTTP/1.1\r\n" +
             host + "\r\n",
         "",
         {414},
         true},
    };
    for (const auto& c : cases) {
        RawConnection connection(service.port);
        ASSERT_TRUE(connection.connected());
        connection.send(c.request);
        bool closed = false;
        // A short first read, because after a 100 the server waits for the body and does not
        // close. Where it has answered in full and closed, this already holds everything.
        std::string answer = connection.read_to_close(std::chrono::milliseconds(300), closed);
        // The body goes out only after a 100, as a client with Expect does; after a 403 nothing
        // more is sent.
        if (!c.body.empty() && status_of(answer) == 100) {
            connection.send(c.body);
        }
        // Sets `closed` anew. If the first read already saw the end, a further one sees it again
        // at once, so the value stays true.
        answer += connection.read_to_close(std::chrono::seconds(5), closed);
        EXPECT_TRUE(closed) << c.name;
        std::vector<int> statuses;
        std::size_t last = 0;
        for (auto at = answer.find("HTTP/1.1 "); at != std::string::npos;
             at = answer.find("HTTP/1.1 ", at + 1)) {
            // status_of looks at the start of its text, so it gets the rest from each status line
            // on. `last` ends up at the final answer, which the checks below examine.
            statuses.push_back(status_of(answer.substr(at)));
            last = at;
        }
        EXPECT_EQ(statuses, c.statuses) << c.name << ":\n" << answer;
        const std::string final_answer = answer.substr(last);
        const auto head_end = final_answer.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << c.name;
        EXPECT_NE(final_answer.find("Content-Length: "), std::string::npos) << c.name;
        // The blank line is 4 bytes long; anything beyond it is a body. Together with the
        // Content-Length above this is what tells HEAD from an ordinary answer.
        EXPECT_EQ(final_answer.size() > head_end + 4, c.has_body) << c.name << ":\n" << final_answer;
    }
    EXPECT_EQ(calls, 0U);
}

TEST_F(ServeHttp, EveryBodyIsCappedAndItsFramingAndTypeMustBeExact) {
    start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port) + "\r\n";
    const std::string token = std::string(TOKEN_HEADER) + ": " + service.settings.token + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    const std::string change = R"({"uid":"a1b2c3d400000002","action":"set-ip","address":"198.18.7.7/16"})";
    // The same change padded with spaces beyond the cap: valid JSON, only too long.
    const std::string padded = change + std::string(BODY_LIMIT, ' ');
    // Gives the length header, the blank line and the body together, so it has to be the last part
    // of a request.
    const auto sized = [](const std::string& body) {
        return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // Writes the size of each chunk in hex, then the chunk, and ends with a chunk of size 0. The
    // change has 70 characters, so in pieces of 16 it becomes four chunks marked 10 and one marked
    // 6.
    const auto chunked = [](const std::string& body, std::size_t piece) {
        std::string framed = "Transfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += piece) {
            const std::string part = body.substr(at, piece);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            framed += size + part + "\r\n";
        }
        return framed + "0\r\n\r\n";
    };
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // Asks the server to close after the answer, so the accepted cases also end without waiting
    // for the idle deadline.
    const std::string check = "POST /api/check HTTP/1.1\r\nConnection: close\r\n";
    // Builds a request that is right in everything but the type, so the type alone decides between
    // 200 and 415.
    const auto typed = [&](const std::string& type) {
        return check + host + token + "Content-Type: " + type + "\r\n" + sized(change);
    };
    // The huge length is refused from the header, without waiting for bytes that do not come. In
    // "two lengths" both headers say 70, the change's real size, and it is still 400: repetition
    // is refused even when the values agree. The types are compared as a whole, so
    // application/jsonx does not pass for JSON. A wrong method gives 405 although the body would
    // be too long as well.
    const Case cases[] = {
        {"by length", check + host + token + json + sized(change), 200},
        {"chunked", check + host + token + json + chunked(change, 16), 200},
        {"chunked beyond the cap", check + host + token + json + chunked(padded, 1000), 413},
        {"one chunk beyond the cap", check + host + token + json + chunked(padded, 100000), 413},
        {"a length beyond the cap", check + host + token + json + sized(padded), 413},
        {"a huge length, little sent",
         check + host + token + json + "Content-Length: 200000000\r\n\r\n" + change, 413},
        {"no length", check + host + token + json + "\r\n" + change, 411},
        {"length and chunked", check + host + token + json + "Content-Length: 5\r\n" + chunked(change, 16),
         400},
        {"another encoding", check + host + token + json + "Transfer-Encoding: gzip\r\n" + sized(change),
         400},
        {"a length that is no number", check + host + token + json + "Content-Length: 7x\r\n\r\n" + change,
         400},
        {"two Host headers", check + host + host + token + json + sized(change), 400},
        {"two lengths", check + host + token + json + "Content-Length: 70\r\n" + sized(change), 400},
        {"two types", check + host + token + json + json + sized(change), 400},
        {"type in capitals with a charset", typed("Application/JSON ; Charset=UTF-8"), 200},
        {"type with a quoted charset", typed("application/json;charset=\"utf-8\""), 200},
        {"type that only starts alike", typed("application/jsonx"), 415},
        {"type of a JSON sequence", typed("application/json-seq"), 415},
        {"type with another charset", typed("application/json; charset=latin1"), 415},
        {"type with another parameter", typed("application/json; boundary=x"), 415},
        {"no type", check + host + token + sized(change), 415},
        {"a change by PUT, chunked",
         "PUT /api/change HTTP/1.1\r\n" + host + token + json + chunked(padded, 1000), 405},
        {"a plan beyond its cap",
         "POST /api/plan/check HTTP/1.1\r\n" + host + token + "Content-Type: text/csv\r\n" +
             "Content-Length: " + std::to_string(PLAN_UPLOAD_LIMIT + 1) + "\r\n\r\nuid,ip,mask\n",
         413},
        {"a body to a path that takes none",
         "POST /api/devices HTTP/1.1\r\n" + host + token + json + chunked(padded, 1000), 405},
    };
    for (const auto& c : cases) {
        RawConnection connection(service.port);
        ASSERT_TRUE(connection.connected());
        connection.send(c.request);
        bool closed = false;
        // Some of the refused requests do not ask for a close, yet the server must close them too:
        // it has not read the rest of the body, which could otherwise be taken for the next
        // request.
        const std::string answer = connection.read_to_close(std::chrono::seconds(5), closed);
        EXPECT_EQ(status_of(answer), c.status) << c.name << ":\n" << answer;
        EXPECT_TRUE(closed) << c.name << ": the connection stays open";
    }
    EXPECT_EQ(calls, 0U);
}

}  // namespace
}  // namespace devip::ctl
