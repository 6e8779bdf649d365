// devipctl serve's HTTP layer, in process: the server on 127.0.0.1 with a
// free port, httplib's client, and a fake change in place of the network.
// What must hold: no token or a wrong one, a foreign Host, a change by GET,
// a change of a device that is already being changed, and invalid input:
// each refused, and the fake change never called.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <ostream>

#include "ctl/serve/serve_http.hpp"

namespace devip::ctl {
namespace {

const char* const UID = "a1b2c3d400000002";

class ServeHttp : public ::testing::Test {
protected:
    void SetUp() override {
        service.settings.port = 0;
        service.settings.token = make_token();
        service.settings.change = [this](const ChangeRequest& request, std::ostream& out, std::ostream&) {
            ++calls;
            last = request;
            if (hold_change) {
                change_started.set_value();
                release_change.get_future().wait();
            }
            out << R"({"uid":")" << uid_text(request.target.uid)
                << R"(","action":"set-ip","result":0,"reason":"done","ok":true,"verified":true})"
                << std::endl;
            return EXIT_OK;
        };
        std::string error;
        ASSERT_EQ(start_web_service(service, error), 0) << error;
        Hearing hearing;
        hearing.devices.push_back({0xa1b2c3d400000002ULL, {198, 18, 0, 12}, {255, 254, 0, 0}, 0});
        note_hearing(service, hearing, {{"p1", "198.51.100.1", {255, 255, 255, 0}}});
    }
    void TearDown() override { stop_web_service(service); }

    httplib::Client client() {
        httplib::Client made("127.0.0.1", service.port);
        made.set_read_timeout(std::chrono::seconds(10));
        return made;
    }
    httplib::Headers with_token(const std::string& token) const { return {{TOKEN_HEADER, token}}; }
    httplib::Result post_change(const std::string& body) {
        return client().Post("/api/change", with_token(service.settings.token), body, "application/json");
    }

    WebService service;
    std::atomic<int> calls{0};
    ChangeRequest last;
    std::atomic<bool> hold_change{false};
    std::promise<void> change_started;
    std::promise<void> release_change;
};

TEST_F(ServeHttp, EveryPathWantsTheTokenWhereItBelongs) {
    const std::string token = service.settings.token;
    EXPECT_EQ(token.size(), 2 * TOKEN_BYTES);
    EXPECT_NE(make_token(), token);
    auto http = client();
    struct Case {
        std::string path;
        httplib::Headers headers;
        int status;
    };
    std::string wrong = token;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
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
    };
    for (const auto& c : cases) {
        const auto result = http.Get(c.path, c.headers);
        ASSERT_TRUE(result) << c.path;
        EXPECT_EQ(result->status, c.status) << c.path;
        // No CORS header ever, so no other site's script may read an answer.
        EXPECT_FALSE(result->has_header("Access-Control-Allow-Origin")) << c.path;
    }
    const auto page = http.Get("/?token=" + token);
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find(token), std::string::npos) << "the page carries the token to its script";
    EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(calls, 0);
}

TEST_F(ServeHttp, OnlyItsOwnHostNamesAreServed) {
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
        auto result = http.Get("/api/devices", {{TOKEN_HEADER, token}, {"Host", host}});
        ASSERT_TRUE(result) << host;
        EXPECT_EQ(result->status, status) << host;
        result = http.Get("/?token=" + token, {{"Host", host}});
        ASSERT_TRUE(result) << host;
        EXPECT_EQ(result->status, status) << host;
    }
    const auto foreign = http.Post(
        "/api/change", {{TOKEN_HEADER, token}, {"Host", "attacker.example:" + port}},
        R"({"uid":"a1b2c3d400000002","action":"set-ip","address":"198.18.7.7/16"})", "application/json");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 421);
    EXPECT_EQ(calls, 0);
}

TEST_F(ServeHttp, NoGetChangesAnything) {
    auto http = client();
    const std::string token = service.settings.token;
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
    EXPECT_EQ(client()
                  .Post("/api/change", with_token(service.settings.token),
                        "uid=a1b2c3d400000002&action=set-ip&address=198.18.7.7%2F16",
                        "application/x-www-form-urlencoded")
                  ->status,
              415);
    EXPECT_EQ(calls, 0);
}

TEST_F(ServeHttp, InvalidInputIsRefusedWithThePagesMessage) {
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
    };
    for (const auto& c : cases) {
        const auto result = post_change(c.body);
        ASSERT_TRUE(result) << c.body;
        EXPECT_EQ(result->status, 400) << c.body;
        const auto answer = nlohmann::json::parse(result->body, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << result->body;
        EXPECT_EQ(answer.value("error", ""), c.message) << c.body;
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(ServeHttp, AValidChangeRunsOnceWithTheServicesSettingsAndIsLogged) {
    service.settings.change_defaults.verify_ms = 1234;
    const auto result = post_change(
        R"({"uid":"a1b2c3d400000002","action":"set-ip","address":"198.18.7.7","mask":"255.255.0.0"})");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(last.target.by_uid);
    EXPECT_EQ(last.target.uid, 0xa1b2c3d400000002ULL);
    EXPECT_EQ(last.action, Action::set_ip);
    EXPECT_EQ(last.address, (Ipv4Bytes{198, 18, 7, 7}));
    EXPECT_EQ(last.mask, (Ipv4Bytes{255, 255, 0, 0}));
    EXPECT_EQ(last.verify_ms, 1234U);
    EXPECT_TRUE(last.json);
    EXPECT_FALSE(last.no_scan);
    const auto outcome = nlohmann::json::parse(result->body);
    EXPECT_EQ(outcome["status"], EXIT_OK);
    EXPECT_EQ(outcome["verified"], true);

    const auto changes = client().Get("/api/changes", with_token(service.settings.token));
    ASSERT_TRUE(changes);
    const auto log = nlohmann::json::parse(changes->body)["changes"];
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0]["uid"], UID);
}

TEST_F(ServeHttp, ASecondChangeOfABusyDeviceIsRefusedAnotherDeviceWaitsItsTurn) {
    hold_change = true;
    auto first = std::async(std::launch::async, [this] {
        return post_change(R"({"uid":"a1b2c3d400000002","action":"set-ip","address":"198.18.7.7/16"})");
    });
    ASSERT_EQ(change_started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto second = post_change(R"({"uid":"a1b2c3d400000002","action":"dhcp-on"})");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 409);
    EXPECT_EQ(nlohmann::json::parse(second->body).value("error", ""),
              "device a1b2c3d400000002 is busy with another change; try again when it has ended");
    const auto devices =
        nlohmann::json::parse(client().Get("/api/devices", with_token(service.settings.token))->body);
    EXPECT_EQ(devices["busy"], nlohmann::json::array({UID}));

    hold_change = false;
    auto other = std::async(std::launch::async, [this] {
        return post_change(R"({"uid":"a1b2c3d400000003","action":"dhcp-on"})");
    });
    // The other device's exchange waits for the wire, not refused.
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(calls, 1);
    release_change.set_value();
    const auto first_result = first.get();
    const auto other_result = other.get();
    ASSERT_TRUE(first_result);
    ASSERT_TRUE(other_result);
    EXPECT_EQ(first_result->status, 200);
    EXPECT_EQ(other_result->status, 200);
    EXPECT_EQ(calls, 2);
    // Free again once done.
    EXPECT_EQ(post_change(R"({"uid":"a1b2c3d400000002","action":"dhcp-on"})")->status, 200);
}

TEST_F(ServeHttp, TheListAndItsCsvShowWhatWasHeard) {
    const auto devices = client().Get("/api/devices", with_token(service.settings.token));
    ASSERT_TRUE(devices);
    const auto list = nlohmann::json::parse(devices->body)["devices"];
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0]["uid"], UID);
    EXPECT_EQ(list[0]["ip"], "198.18.0.12");
    EXPECT_EQ(list[0]["mask"], "255.254.0.0");
    EXPECT_EQ(list[0]["interface"], "p1");
    EXPECT_LT(list[0]["heard_ms_ago"].get<long>(), 10000);
    const auto csv = client().Get("/api/devices.csv", with_token(service.settings.token));
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->body, "uid,ip,mask\na1b2c3d400000002,198.18.0.12,255.254.0.0\n");
}

}  // namespace
}  // namespace devip::ctl
