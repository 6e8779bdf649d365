// The simulator's parts that need no network: its command line, the device's
// handling of an order and its exchanges, the fault choices and the shaped announcement.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <utility>

#include "discovery/announcement.hpp"
#include "exchange/frame.hpp"
#include "sim/device.hpp"
#include "sim/events.hpp"
#include "sim/faults.hpp"
#include "sim/network.hpp"
#include "sim/options.hpp"
#include "support/test_support.hpp"

namespace devip::sim {
namespace {

// Runs parse_options as a main function would: it puts a program name in front as argv[0], so the
// callers list options only. `args` is taken by value, so the insert leaves a caller's table
// untouched. What was written to `err` reaches the caller only when `error` is given; what was
// written to `out` is dropped.
int parse(std::vector<const char*> args, SimOptions& options, std::string* error = nullptr) {
    args.insert(args.begin(), "devip-sim");
    std::ostringstream out;
    std::ostringstream err;
    const int result = parse_options(static_cast<int>(args.size()), args.data(), options, out, err);
    if (error != nullptr) {
        *error = err.str();
    }
    return result;
}

TEST(SimOptions, AcceptsOrRejectsCommandLines) {
    struct Case {
        std::vector<const char*> args;
        int expected;
    };
    // The row with both --devices and --device uses an entry that is well formed by itself, so
    // what is refused is the combination. Likewise 2 announced records are too few for 3 devices,
    // while FillsEveryValue gets 100 accepted for 2 devices. A reply status may be negative, down
    // to at least -128, but 256 no longer fits a byte.
    const Case cases[] = {
        {{"--address", "198.18.0.254"}, OPTIONS_OK},
        {{"--address", "198.18.0.254", "--devices", "64", "--drop", "1", "--seed", "9"}, OPTIONS_OK},
        {{"--address", "198.18.0.254", "--reply-status", "-128"}, OPTIONS_OK},
        {{"--address", "198.18.0.254", "--help"}, OPTIONS_HELP},
        {{}, OPTIONS_BAD},                                                // --address is required
        {{"--address", "198.18.0"}, OPTIONS_BAD},                         // not an address
        {{"--address", "198.18.0.254", "--devices", "0"}, OPTIONS_BAD},   // below range
        {{"--address", "198.18.0.254", "--devices", "65"}, OPTIONS_BAD},  // beyond the table
        {{"--address", "198.18.0.254", "--devices", "2", "--device", "1,1.2.3.4,255.0.0.0"}, OPTIONS_BAD},
        {{"--address", "198.18.0.254", "--device", "1,1.2.3.4"}, OPTIONS_BAD},
        {{"--address", "198.18.0.254", "--reply-status", "256"}, OPTIONS_BAD},
        {{"--address", "198.18.0.254", "--drop", "1.5"}, OPTIONS_BAD},
        {{"--address", "198.18.0.254", "--fault-direction", "up"}, OPTIONS_BAD},
        {{"--address", "198.18.0.254", "--stop-after", "fin"}, OPTIONS_BAD},
        {{"--address", "198.18.0.254", "--devices", "3", "--announce-records", "2"}, OPTIONS_BAD},
        {{"--address", "198.18.0.254", "--announce-records", "256"}, OPTIONS_BAD},
        {{"--address", "198.18.0.254", "--bogus"}, OPTIONS_BAD},
        {{"--address", "198.18.0.254", "stray"}, OPTIONS_BAD},
    };
    for (const auto& c : cases) {
        // A new object for each row, so that nothing set by an earlier command line can decide a
        // later one.
        SimOptions options;
        std::string error;
        const int result = parse(c.args, options, &error);
        std::string line;
        for (const char* arg : c.args) {
            line += std::string(arg) + " ";
        }
        EXPECT_EQ(result, c.expected) << line;
        if (c.expected == OPTIONS_BAD) {
            // One line: the reason, then where the usage is.
            EXPECT_EQ(error.rfind("devip-sim: ", 0), 0u) << line << error;
            // The first line end must be the last character, which allows exactly one line. An
            // empty text would pass here, because find and size() - 1 then both give npos; the
            // check of the prefix above is what catches that.
            EXPECT_EQ(error.find('\n'), error.size() - 1) << line << error;
            EXPECT_EQ(error.find("Usage"), std::string::npos) << line << error;
            EXPECT_NE(error.find("; see --help\n"), std::string::npos) << line << error;
        }
    }
}

// The numeric options get values that differ from each other, so a number stored in the wrong
// field shows up as a mismatch.
TEST(SimOptions, FillsEveryValue) {
    SimOptions options;
    ASSERT_EQ(parse({"--address",
                     "198.18.0.254",
                     "--device",
                     "1A2b,198.18.0.10,255.254.0.0",
                     "--device",
                     "ffffffffffffffff,198.19.0.1,255.255.0.0",
                     "--announce-ms",
                     "0",
                     "--quiet-announcements",
                     "--reply-status",
                     "-1",
                     "--retry-ms",
                     "200",
                     "--drop",
                     "0.25",
                     "--duplicate",
                     "0.5",
                     "--corrupt",
                     "1",
                     "--seed",
                     "42",
                     "--fault-direction",
                     "sent",
                     "--silent",
                     "--stop-after",
                     "fin-ack",
                     "--reply-delay-ms",
                     "1500",
                     "--bad-crc",
                     "--announce-records",
                     "100",
                     "--garbage-ms",
                     "50",
                     "--run-ms",
                     "9000"},
                    options),
              OPTIONS_OK);
    EXPECT_EQ(options.address, (Ipv4Bytes{198, 18, 0, 254}));
    ASSERT_EQ(options.devices.size(), 2u);
    // UIDs are read as hex without a prefix, in either letter case: "1A2b" gives 0x1a2b. The
    // second device uses all 16 digits, the largest value that 64 bits hold.
    EXPECT_EQ(options.devices[0].uid, 0x1a2bu);
    EXPECT_EQ(options.devices[0].address, (Ipv4Bytes{198, 18, 0, 10}));
    EXPECT_EQ(options.devices[0].mask, (Ipv4Bytes{255, 254, 0, 0}));
    EXPECT_EQ(options.devices[1].uid, 0xffffffffffffffffu);
    EXPECT_EQ(options.announce_ms, 0u);
    EXPECT_TRUE(options.quiet_announcements);
    // The status is kept as an unsigned byte, so -1 on the command line is stored as 0xff.
    EXPECT_EQ(options.reply_status, 0xff);
    EXPECT_EQ(options.retry_ms, 200u);
    EXPECT_DOUBLE_EQ(options.drop, 0.25);
    EXPECT_DOUBLE_EQ(options.duplicate, 0.5);
    EXPECT_DOUBLE_EQ(options.corrupt, 1.0);
    EXPECT_EQ(options.seed, 42u);
    EXPECT_EQ(options.fault_direction, FaultDirection::sent);
    EXPECT_TRUE(options.silent);
    EXPECT_EQ(options.stop_after, StopAfter::fin_ack);
    EXPECT_EQ(options.reply_delay_ms, 1500u);
    EXPECT_TRUE(options.bad_crc);
    EXPECT_EQ(options.announce_records, 100u);
    EXPECT_EQ(options.garbage_ms, 50u);
    EXPECT_EQ(options.run_ms, 9000u);
}

TEST(SimOptions, GeneratesConsecutiveDevices) {
    SimOptions options;
    ASSERT_EQ(parse({"--address", "198.18.0.254", "--devices", "3"}, options), OPTIONS_OK);
    ASSERT_EQ(options.devices.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(options.devices[i].uid, GENERATED_UID_BASE + i);
        EXPECT_EQ(options.devices[i].address, (Ipv4Bytes{198, 18, 0, static_cast<std::uint8_t>(11 + i)}));
        EXPECT_EQ(options.devices[i].mask, (Ipv4Bytes{255, 254, 0, 0}));
    }
}

// parse_device_entry returns 0 for an entry it takes and 1 for one it refuses. Only the form is
// judged: UID 0 with an all-zero address and mask is taken. The "0x1" and "-1" rows matter because
// the C library's strtoull would accept both, and 17 digits would need more than 64 bits.
TEST(SimOptions, DeviceEntrys) {
    const std::pair<const char*, int> cases[] = {
        {"ab,198.18.0.1,255.254.0.0", 0},
        {"0,0.0.0.0,0.0.0.0", 0},
        {"ffffffffffffffff,198.18.0.1,255.254.0.0", 0},
        {"1ffffffffffffffff,198.18.0.1,255.254.0.0", 1},  // 17 hex digits
        {"0x1,198.18.0.1,255.254.0.0", 1},
        {"-1,198.18.0.1,255.254.0.0", 1},
        {",198.18.0.1,255.254.0.0", 1},
        {"ab,198.18.0.256,255.254.0.0", 1},
        {"ab,198.18.0.1,255.254.0", 1},
        {"ab,198.18.0.1,255.254.0.0,7", 1},
    };
    for (const auto& [text, expected] : cases) {
        DeviceEntry device;
        EXPECT_EQ(parse_device_entry(text, device), expected) << text;
    }
}

TEST(SimDevice, AppliesOrders) {
    // The state before each order. The rows below write out the whole state expected afterwards,
    // so a field that an order should leave alone is checked as well: setting the root address
    // must not touch the device's own address, and the zero address in a DHCP order must not
    // overwrite it.
    const DeviceState start{0xab, {198, 18, 0, 10}, {255, 254, 0, 0}, {}, {}, false};
    struct Case {
        const char* name;
        ConfigFields order;
        int expected;
        DeviceState after;
    };
    const Case cases[] = {
        {"set ip",
         {CMD_SET_IP, 0, 0xab, {198, 19, 1, 2}, {255, 255, 0, 0}},
         0,
         {0xab, {198, 19, 1, 2}, {255, 255, 0, 0}, {}, {}, false}},
        {"set root",
         {CMD_SET_ROOT_IP, 0, 0xab, {198, 51, 100, 9}, {255, 255, 255, 0}},
         0,
         {0xab, {198, 18, 0, 10}, {255, 254, 0, 0}, {198, 51, 100, 9}, {255, 255, 255, 0}, false}},
        {"dhcp on",
         {CMD_SET_DHCP, static_cast<std::int8_t>(DHCP_ON), 0xab, {}, {}},
         0,
         {0xab, {198, 18, 0, 10}, {255, 254, 0, 0}, {}, {}, true}},
        {"dhcp off", {CMD_SET_DHCP, static_cast<std::int8_t>(DHCP_OFF), 0xab, {}, {}}, 0, start},
        {"dhcp neither", {CMD_SET_DHCP, 3, 0xab, {}, {}}, REPLY_REJECTED, start},
        {"unknown code", {9, 0, 0xab, {1, 2, 3, 4}, {255, 0, 0, 0}}, REPLY_REJECTED, start},
    };
    for (const auto& c : cases) {
        DeviceState device = start;
        if (c.order.code == CMD_SET_DHCP && c.order.status == static_cast<std::int8_t>(DHCP_OFF)) {
            device.dhcp = true;  // so that switching off shows
        }
        // The return value is the status for the reply: 0 when the order was applied,
        // REPLY_REJECTED when the device was left as it was.
        EXPECT_EQ(apply_order(device, c.order), c.expected) << c.name;
        EXPECT_EQ(device.address, c.after.address) << c.name;
        EXPECT_EQ(device.mask, c.after.mask) << c.name;
        EXPECT_EQ(device.root_address, c.after.root_address) << c.name;
        EXPECT_EQ(device.root_mask, c.after.root_mask) << c.name;
        EXPECT_EQ(device.dhcp, c.after.dhcp) << c.name;
        EXPECT_EQ(device.uid, 0xabu) << c.name;
    }
}

TEST(SimDevice, ReplyIsTheOrderWithTheStatus) {
    const auto order = devip::testing::from_hex(
        "00"                       // command code CMD_SET_IP
        "00"                       // status
        "00 00 00 00 00 00"        // reserved
        "ef cd ab 89 67 45 23 01"  // UID 0123456789abcdef
        "c6 12 00 0a"              // 198.18.0.10
        "ff fe 00 00");            // 255.254.0.0
    auto expected = order;
    // Byte 1 is the status, right after the command code. The other 23 bytes, the reserved ones
    // and the little-endian UID among them, must come back exactly as the order had them.
    expected[1] = 0x80;
    EXPECT_EQ(make_reply(order, 0x80), expected);
}

// One order played against one device without a network. The tool's side is
// the same exchange machine: it sends the order, then takes the reply. Frames
// pass at once unless `lost` drops them, and the clock jumps to the next
// deadline whenever both sides wait, so the device's waits show exactly.
struct OrderPlay {
    // The one device in `bank` and the orders from order_record both use this UID; a frame for
    // another UID is ignored by the device.
    static constexpr std::uint64_t UID = 0xab;
    SimOptions options;
    DeviceBank bank{{DeviceState{UID, {198, 18, 0, 10}, {255, 254, 0, 0}, {}, {}, false}}};
    std::ostringstream out;
    EventLog log;
    DevicePlay device;
    // Starts at the clock's epoch and is moved only by run, so a test never sleeps and
    // time_since_epoch is the time played so far.
    ExchangeClock::time_point now{};
    // Asked for each frame in both directions; true drops the frame. The default loses nothing.
    std::function<bool(std::uint8_t type, bool to_device)> lost = [](std::uint8_t, bool) { return false; };
    std::vector<std::pair<std::uint8_t, ExchangeClock::time_point>>
        device_sent;        // every frame the device sent
    int order_result = -1;  // the tool's send phase
    int reply_result = -1;  // the tool's receive phase, -1 when the order did not get through
    // The payload the tool held when its receive phase ended, whatever the result; empty if that
    // phase was never reached.
    std::vector<std::uint8_t> reply;

    // The log keeps a pointer to this object's own stream, so a play has to stay where it was
    // constructed.
    OrderPlay() {
        log.out = &out;
        // The same wait as the tool's timeouts in run, and the step that
        // LostFramesRunOutTheDevicesWaits measures between two sends.
        options.retry_ms = 200;
    }

    // Plays the order until neither side has a frame to deliver or a deadline to wait for. Each
    // round hands the tool's frames to the device, then the device's frames to the tool, notes a
    // finished phase, and moves the clock only if both outboxes are empty. The results are left in
    // order_result, reply_result, reply, device_sent and the event text.
    void run(const std::vector<std::uint8_t>& order) {
        const DeviceWorld world{bank, options, log};
        const ExchangeTiming timing{
            .data_retries = 3, .data_timeout_ms = 200, .close_retries = 3, .retry_timeout_ms = 200};
        ExchangeMachine tool;
        Outbox to_device;
        Outbox to_tool;
        start_sending(tool, UID, timing, order, now, to_device);
        bool receiving = false;
        for (int round = 0; round < 200; ++round) {
            // std::exchange empties the outbox as it takes the frames, so each is delivered once.
            // The second loop needs this too: exchange_heard may add new frames to `to_device`,
            // and those wait for the next round.
            for (const auto& frame : std::exchange(to_device, {})) {
                if (!lost(frame[FRAME_TYPE_OFFSET], true)) {
                    device_heard(device, world, frame.data(), frame.size(), now, to_tool);
                }
            }
            for (const auto& frame : std::exchange(to_tool, {})) {
                // Noted before `lost` is asked, so a frame that is dropped on its way still counts
                // as sent.
                device_sent.emplace_back(frame[FRAME_TYPE_OFFSET], now);
                if (!lost(frame[FRAME_TYPE_OFFSET], false)) {
                    exchange_heard(tool, frame.data(), frame.size(), now, to_device);
                }
            }
            // One machine serves both phases in turn. `receiving` tells which phase a finished
            // machine belongs to, and the -1 checks make each result count once, since a tool
            // whose send failed stays finished for all the rounds that follow.
            if (tool.finished && !receiving && order_result == -1) {
                order_result = tool.result;
                if (tool.result == EXCHANGE_OK) {
                    start_receiving(tool, UID, timing, CONFIG_COMMAND_SIZE, now, to_device);
                    receiving = true;
                }
            } else if (tool.finished && receiving && reply_result == -1) {
                reply_result = tool.result;
                reply = tool.payload;
            }
            // Frames still under way are delivered at the present time before any waiting starts.
            // If the clock moved first, the waits that the tests measure would include time that
            // no side really spent waiting.
            if (!to_device.empty() || !to_tool.empty()) {
                continue;
            }
            // A finished tool waits for nothing, so it counts as max and the device's deadline
            // alone decides. With both at max there is no timer left and the play is over.
            const auto next = std::min(device_deadline(device),
                                       tool.finished ? ExchangeClock::time_point::max() : tool.deadline);
            if (next == ExchangeClock::time_point::max()) {
                return;  // both sides done
            }
            // The clock jumps to the earlier of the two deadlines, and both sides are then ticked
            // at that same time, although it may be only one side's deadline that has come.
            now = next;
            device_tick(device, world, now, to_tool);
            exchange_tick(tool, now, to_device);
        }
        // Reached only after 200 rounds without an end. The limit turns an exchange that repeats
        // itself forever into a failed test instead of a hanging one.
        ADD_FAILURE() << "the exchange did not end";
    }

    // Reads the log back as its users would, one JSON object per line, and returns those whose
    // "event" is `name`, in the order they were written. An empty result means that no such event
    // was logged.
    std::vector<Json> events(const std::string& name) const {
        std::vector<Json> found;
        std::istringstream lines(out.str());
        for (std::string line; std::getline(lines, line);) {
            const Json event = Json::parse(line);
            if (event["event"] == name) {
                found.push_back(event);
            }
        }
        return found;
    }

    // When the device sent each frame of `type`, in ms from the start.
    std::vector<long> sent_at(std::uint8_t type) const {
        std::vector<long> times;
        for (const auto& [sent, at] : device_sent) {
            if (sent == type) {
                times.push_back(static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count()));
            }
        }
        return times;
    }
};

// The bytes of an order to the played device, with status 0. The code is passed through unchecked,
// so a test can build an order that the device has to refuse, such as code 9.
std::vector<std::uint8_t> order_record(std::uint8_t code, const Ipv4Bytes& address, const Ipv4Bytes& mask) {
    ConfigCommand command = make_config_command(code, 0, OrderPlay::UID);
    set_command_address(command, address, mask);
    return {command.bytes.begin(), command.bytes.end()};
}

TEST(SimDevice, TakesAnOrderAndRepliesAfterTheDelay) {
    struct Case {
        const char* name;
        std::uint8_t code;
        bool stale;
        const char* event;
        std::uint8_t status;
        Ipv4Bytes announced;
    };
    // `status` is what the reply must carry and `announced` the address the bank must hold
    // afterwards. The configured reply status 0x80 replaces the 0 of an applied order but not
    // REPLY_REJECTED. In the stale row the order is reported as applied while the bank keeps the
    // old 198.18.0.10.
    const Case cases[] = {
        {"applied", CMD_SET_IP, false, "order_applied", 0x80, {198, 19, 1, 2}},
        {"rejected", 9, false, "order_rejected", REPLY_REJECTED, {198, 18, 0, 10}},
        {"stale announcement", CMD_SET_IP, true, "order_applied", 0x80, {198, 18, 0, 10}},
    };
    for (const auto& c : cases) {
        OrderPlay play;
        play.options.reply_status = 0x80;
        play.options.reply_delay_ms = 300;
        play.options.stale_announce = c.stale;
        const auto order = order_record(c.code, {198, 19, 1, 2}, {255, 255, 0, 0});
        play.run(order);
        EXPECT_EQ(play.order_result, EXCHANGE_OK) << c.name;
        EXPECT_EQ(play.reply_result, EXCHANGE_OK) << c.name;
        EXPECT_EQ(play.reply, make_reply(order, c.status)) << c.name;
        EXPECT_EQ(play.bank.devices[0].address, c.announced) << c.name;
        // ASSERT rather than EXPECT, because the next line reads the first event and must not do
        // so on an empty list.
        ASSERT_EQ(play.events(c.event).size(), 1u) << c.name;
        EXPECT_EQ(play.events(c.event)[0]["uid"], "ab") << c.name;
        const auto results = play.events("reply_result");
        ASSERT_EQ(results.size(), 1u) << c.name;
        EXPECT_EQ(results[0]["status"], c.status) << c.name;
        EXPECT_EQ(results[0]["result"], EXCHANGE_OK) << c.name;
        // The engine's 1 ms pause after the receive phase, then the delay.
        const auto fin_acks = play.sent_at(FRAME_FIN_ACK);
        // DATA is a type the device sends only for its reply, so a single entry here also shows
        // that the reply was not repeated.
        const auto replies = play.sent_at(FRAME_DATA);
        ASSERT_EQ(fin_acks.size(), 3u) << c.name;
        ASSERT_EQ(replies.size(), 1u) << c.name;
        // The device sends its FIN_ACK three times even when nothing is lost, so the time is taken
        // from the first: 1 ms of pause plus the 300 ms of reply_delay_ms makes 301.
        EXPECT_EQ(replies[0] - fin_acks[0], 301) << c.name;
        // No deadline means that the device is back to waiting for an order and has left no timer
        // running.
        EXPECT_EQ(device_deadline(play.device), ExchangeClock::time_point::max()) << c.name;
    }
}

TEST(SimDevice, LostFramesRunOutTheDevicesWaits) {
    struct Case {
        const char* name;
        std::uint8_t lost_type;  // lost on its way to the device
        std::uint8_t resent;     // what the device sends again, four times at the retry wait
        const char* event;
        int result;
    };
    const Case cases[] = {
        {"the order's FIN", FRAME_FIN, FRAME_DATA_ACK, "order_lost", EXCHANGE_NO_FIN},
        {"the reply's DATA_ACK", FRAME_DATA_ACK, FRAME_DATA, "reply_result", EXCHANGE_NO_DATA_ACK},
        {"the reply's FIN_ACK", FRAME_FIN_ACK, FRAME_FIN, "reply_result", EXCHANGE_NO_FIN_ACK},
    };
    for (const auto& c : cases) {
        OrderPlay play;
        // Only frames towards the device are dropped, which ties each type to one phase: the tool
        // sends FIN with the order, but DATA_ACK and FIN_ACK only to answer the reply. The
        // device's own frames of the same types still pass.
        play.lost = [&c](std::uint8_t type, bool to_device) { return to_device && type == c.lost_type; };
        play.run(order_record(CMD_SET_IP, {198, 19, 1, 2}, {255, 255, 0, 0}));
        const auto times = play.sent_at(c.resent);
        // One first send and three repeats: sent at t, t + 200, t + 400 and t + 600 ms, after
        // which the device gives up with the result of the row.
        ASSERT_EQ(times.size(), 4u) << c.name;
        for (std::size_t i = 1; i < times.size(); ++i) {
            EXPECT_EQ(times[i] - times[i - 1], 200) << c.name << " " << i;
        }
        const auto ends = play.events(c.event);
        ASSERT_EQ(ends.size(), 1u) << c.name;
        EXPECT_EQ(ends[0]["result"], c.result) << c.name;
        // Only an order taken whole is applied.
        EXPECT_EQ(play.events("order_applied").size(), c.lost_type == FRAME_FIN ? 0u : 1u) << c.name;
        EXPECT_EQ(device_deadline(play.device), ExchangeClock::time_point::max()) << c.name;
    }
}

// Calls device_heard directly instead of run, to look at the device after each single frame. The
// same device hears all of them in turn, so the order at the end also shows that the ignored
// frames left it able to take one.
TEST(SimDevice, IdleDeviceTakesOnlyAnOrderFrame) {
    OrderPlay play;
    const DeviceWorld world{play.bank, play.options, play.log};
    auto spoilt =
        build_data_frame(OrderPlay::UID, order_record(CMD_SET_IP, {198, 19, 1, 2}, {255, 255, 0, 0}));
    spoilt.back() ^= 0x01;  // the CRC
    const std::vector<std::vector<std::uint8_t>> ignored = {
        build_control_frame(FRAME_FIN, OrderPlay::UID),
        build_control_frame(FRAME_DATA_ACK, OrderPlay::UID),
        spoilt,
        build_data_frame(OrderPlay::UID + 1, order_record(CMD_SET_IP, {198, 19, 1, 2}, {255, 255, 0, 0})),
    };
    for (const auto& frame : ignored) {
        Outbox out;
        device_heard(play.device, world, frame.data(), frame.size(), play.now, out);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(play.device.phase, DevicePhase::idle);
        EXPECT_EQ(device_deadline(play.device), ExchangeClock::time_point::max());
    }
    // A short order is taken as the engine's zeroed destination would hold it.
    const auto whole = order_record(CMD_SET_IP, {198, 19, 1, 2}, {255, 255, 0, 0});
    // Of the 24 bytes of an order, 20 reach to the end of the address; the 4 bytes of the mask are
    // cut off. The frame itself is whole, with a CRC that fits the shorter payload.
    const auto frame =
        build_data_frame(OrderPlay::UID, std::vector<std::uint8_t>(whole.begin(), whole.begin() + 20));
    Outbox out;
    device_heard(play.device, world, frame.data(), frame.size(), play.now, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], build_control_frame(FRAME_DATA_ACK, OrderPlay::UID));
    // Acknowledged but not applied yet: the device now waits for the FIN that completes the order.
    EXPECT_EQ(play.device.phase, DevicePhase::receiving);
}

TEST(SimFaults, ProbabilitiesAtTheirBounds) {
    SimOptions options;
    // A plan keeps the values that the options had when it was made. The later changes to
    // `options` therefore reach neither `none` nor `always`, and `always` goes on duplicating and
    // corrupting without dropping.
    FaultPlan none = make_fault_plan(options);
    options.duplicate = 1.0;
    options.corrupt = 1.0;
    FaultPlan always = make_fault_plan(options);
    options.drop = 1.0;
    FaultPlan dropping = make_fault_plan(options);
    for (int i = 0; i < 100; ++i) {
        const FaultChoice quiet = choose_faults(none, FrameDirection::sent, 17);
        EXPECT_FALSE(quiet.drop || quiet.duplicate || quiet.corrupt_bit != NO_BIT);
        const FaultChoice noisy = choose_faults(always, FrameDirection::received, 17);
        EXPECT_TRUE(!noisy.drop && noisy.duplicate);
        // The chosen bit is an index into the whole datagram: 17 bytes have the bits 0 to 135.
        EXPECT_LT(noisy.corrupt_bit, 17u * 8);
        EXPECT_TRUE(choose_faults(dropping, FrameDirection::sent, 41).drop);
    }
}

// With a drop probability of 1 chance plays no part, so the answer depends on the direction alone.
TEST(SimFaults, DirectionLimitsTheFaults) {
    SimOptions options;
    options.drop = 1.0;
    options.fault_direction = FaultDirection::sent;
    FaultPlan sent_only = make_fault_plan(options);
    EXPECT_TRUE(choose_faults(sent_only, FrameDirection::sent, 17).drop);
    EXPECT_FALSE(choose_faults(sent_only, FrameDirection::received, 17).drop);
    options.fault_direction = FaultDirection::received;
    FaultPlan received_only = make_fault_plan(options);
    EXPECT_FALSE(choose_faults(received_only, FrameDirection::sent, 17).drop);
    EXPECT_TRUE(choose_faults(received_only, FrameDirection::received, 17).drop);
}

TEST(SimFaults, SeedRepeatsTheChoices) {
    // Records 64 choices as numbers. A datagram of 41 bytes has the bits 0 to 327, so 1000 for a
    // drop cannot be mistaken for a flipped bit.
    auto choices = [](std::uint64_t seed) {
        SimOptions options;
        options.drop = 0.5;
        options.corrupt = 0.5;
        options.seed = seed;
        FaultPlan plan = make_fault_plan(options);
        std::vector<std::size_t> seen;
        for (int i = 0; i < 64; ++i) {
            const FaultChoice choice = choose_faults(plan, FrameDirection::sent, 41);
            seen.push_back(choice.drop ? 1000 : choice.corrupt_bit);
        }
        return seen;
    };
    EXPECT_EQ(choices(7), choices(7));
    EXPECT_NE(choices(7), choices(8));
}

TEST(SimFaults, StopPointWithholdsTheLaterFrames) {
    // The device sends DATA_ACK, FIN_ACK, the reply DATA, then FIN.
    const std::uint8_t order[] = {FRAME_DATA_ACK, FRAME_FIN_ACK, FRAME_DATA, FRAME_FIN};
    // Each stop point with the number of frames that still pass. For fin_ack that is 2: DATA_ACK
    // and FIN_ACK go out, while the reply's DATA and FIN are withheld.
    const std::pair<StopAfter, int> stops[] = {
        {StopAfter::never, 4}, {StopAfter::data_ack, 1}, {StopAfter::fin_ack, 2}, {StopAfter::reply, 3}};
    for (const auto& [stop, passed] : stops) {
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(withheld_by_stop(stop, order[i]), i >= passed) << static_cast<int>(stop) << " " << i;
        }
        // A type outside the sequence is let through at every stop point.
        EXPECT_FALSE(withheld_by_stop(stop, 0x42));
    }
}

TEST(SimFaults, FlipBitStaysInside) {
    std::vector<std::uint8_t> datagram = {0x00, 0x00};
    // Bit 9 is in byte 1 (9 / 8), at position 1 counted from the lowest bit (9 % 8), which sets
    // 0x02.
    flip_bit(datagram, 9);
    EXPECT_EQ(datagram, (std::vector<std::uint8_t>{0x00, 0x02}));
    // Two bytes end at bit 15, so bit 16 is the first one outside and must change nothing.
    flip_bit(datagram, 16);
    EXPECT_EQ(datagram, (std::vector<std::uint8_t>{0x00, 0x02}));
}

TEST(SimAnnouncement, ShapedAsTheOptionsSay) {
    const std::vector<DeviceRecord> devices = {make_device_record(0xab, {198, 18, 0, 10}, {255, 254, 0, 0})};
    SimOptions options;
    std::size_t records = 0;

    const auto plain = shaped_announcement(options, devices);
    ASSERT_EQ(check_announcement(plain.data(), plain.size(), records), ANNOUNCEMENT_VALID);
    EXPECT_EQ(records, 1u);

    options.bad_crc = true;
    const auto spoilt = shaped_announcement(options, devices);
    EXPECT_EQ(spoilt.size(), plain.size());
    EXPECT_EQ(check_announcement(spoilt.data(), spoilt.size(), records), ANNOUNCEMENT_BAD_CRC);

    options.bad_crc = false;
    options.announce_records = 200;  // beyond devip's 4096-byte buffer
    const auto large = shaped_announcement(options, devices);
    // 5 bytes around the records and 32 for each: 5 + 6400 = 6405 bytes.
    ASSERT_EQ(large.size(), 5u + 32 * 200);
    ASSERT_EQ(check_announcement(large.data(), large.size(), records), ANNOUNCEMENT_VALID);
    DeviceSlots slots{};
    // Of the 200 valid records only as many are copied as there are slots. The real device comes
    // first and the fillers follow, so slot 1 holds filler 0 and slot 63, the last, holds filler
    // 62.
    ASSERT_EQ(copy_announced_records(large.data(), large.size(), records, slots), DEVICE_SLOTS);
    EXPECT_EQ(record_uid(slots[0]), 0xabu);
    EXPECT_EQ(record_uid(slots[1]), FILLER_UID_BASE);
    EXPECT_EQ(record_address(slots[1]), (Ipv4Bytes{198, 19, 1, 1}));
    EXPECT_EQ(record_uid(slots[63]), FILLER_UID_BASE + 62);
}

TEST(SimEvents, OneObjectPerLine) {
    std::ostringstream out;
    EventLog log;
    log.out = &out;
    emit_event(log, "frame_sent", {{"type", frame_type_name(FRAME_FIN)}, {"uid", uid_text(0xab)}});
    emit_event(log, "stopped");
    const std::string text = out.str();
    // Two events give two line ends, so no object may be spread over several lines; readers split
    // the log at line ends.
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    const auto first = Json::parse(text.substr(0, text.find('\n')));
    EXPECT_EQ(first.begin().key(), "event");
    EXPECT_EQ(first["event"], "frame_sent");
    EXPECT_EQ(first["type"], "FRAME_FIN");
    EXPECT_EQ(first["uid"], "ab");
    // The caller did not pass this field; emit_event adds the time itself.
    EXPECT_TRUE(first["t_ms"].is_number());
    EXPECT_EQ(Json::parse(text.substr(text.find('\n') + 1))["event"], "stopped");
}

}  // namespace
}  // namespace devip::sim
