/*
 * Turns the command line into SimOptions. add_options registers the options with CLI11, binding
 * each to the SimOptions or to an OptionTexts holder; after a successful parse, finish_options
 * converts the held values and makes the checks that span several options. A refusal at either
 * stage becomes one line on `err` and OPTIONS_BAD, and may leave the options partly filled, so
 * they are meant for use only after OPTIONS_OK. Help and version requests leave the parser as
 * exceptions and print to `out`.
 */
#include "sim/options.hpp"

#include <CLI/CLI.hpp>
#include <asio/ip/address_v4.hpp>
#include <map>
#include <ostream>
#include <sstream>

#include "common/version.hpp"
#include "discovery/device_table.hpp"

namespace devip::sim {

namespace {

// What the command line gives as text or in another type than SimOptions
// holds; finish_options turns it into the options.
struct OptionTexts {
    std::string address;
    std::size_t device_count = 1;
    std::vector<std::string> device_entries;
    int reply_status = 0;
    // This default and the next are looked up in the maps of finish_options, so each must be a key
    // there.
    std::string fault_direction = "both";
    std::string stop_after = "never";
};

// One line, so that the reason is not lost above a screen of usage.
int bad_usage(const std::string& reason, std::ostream& err) {
    err << "devip-sim: " << reason << "; see --help\n";
    return OPTIONS_BAD;
}

// Every option, in the order --help lists them. An option that SimOptions
// holds as it is typed writes there directly; the others go to `texts`.
void add_options(CLI::App& app, SimOptions& options, OptionTexts& texts) {
    // CLI11 keeps references to the bound variables and writes to them during the parse, so
    // `options` and `texts` must live at least that long.
    app.add_option("--address", texts.address,
                   "IPv4 address of this host whose interface carries the traffic")
        ->required();
    auto* count_option = app.add_option("--devices", texts.device_count, "number of generated devices")
                             ->check(CLI::Range(std::size_t{1}, MAX_DEVICES));
    auto* entry_option = app.add_option("--device", texts.device_entries,
                                        "one device as UID,ADDRESS,MASK (UID in hex); repeatable")
                             ->excludes(count_option);
    count_option->excludes(entry_option);
    app.add_option("--announce-ms", options.announce_ms,
                   "announcement period in ms; 0 announces only on SIGUSR1")
        ->capture_default_str();
    app.add_flag("--quiet-announcements", options.quiet_announcements,
                 "announce as usual, but leave the announcement_sent events out of the log");
    // Read into an int so that negative values can be typed; finish_options narrows it to the
    // status byte.
    app.add_option("--reply-status", texts.reply_status, "status byte of every reply (-128..255)")
        ->check(CLI::Range(-128, 255));
    app.add_option("--retry-ms", options.retry_ms, "the devices' exchange time-out in ms")
        ->check(CLI::Range(10u, 60000u))
        ->capture_default_str();
    app.add_option("--drop", options.drop, "probability of dropping a frame")->check(CLI::Range(0.0, 1.0));
    app.add_option("--duplicate", options.duplicate, "probability of sending a frame twice")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--corrupt", options.corrupt, "probability of flipping one bit of a frame")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--seed", options.seed, "seed of the fault and garbage choices")->capture_default_str();
    app.add_option("--fault-direction", texts.fault_direction,
                   "frames the faults hit: sent, received or both")
        ->check(CLI::IsMember({"sent", "received", "both"}))
        ->capture_default_str();
    app.add_flag("--silent", options.silent, "hear orders but never answer them");
    app.add_option("--stop-after", texts.stop_after,
                   "last frame sent in an exchange: data-ack, fin-ack or reply")
        ->check(CLI::IsMember({"never", "data-ack", "fin-ack", "reply"}));
    app.add_option("--reply-delay-ms", options.reply_delay_ms, "pause between applying an order and replying")
        ->check(CLI::Range(0u, 60000u));
    app.add_flag("--bad-crc", options.bad_crc, "announce with a wrong CRC-32");
    app.add_option("--announce-records", options.announce_records,
                   "announce this many records (N), filling up after the devices")
        ->check(CLI::Range(std::size_t{1}, MAX_ANNOUNCED_RECORDS));
    app.add_option("--garbage-ms", options.garbage_ms,
                   "send a random datagram to both ports this often; 0 never");
    app.add_flag("--stale-announce", options.stale_announce,
                 "confirm orders, yet keep announcing the addresses the devices started with");
    app.add_option("--run-ms", options.run_ms, "end after this many ms; 0 runs until SIGINT or SIGTERM");
    app.set_version_flag("--version", std::string("devip-sim ") + DEVIP_VERSION);
}

// Turns `texts` into `options` and checks what no single option can. Returns
// an empty string, or the reason the command line is refused.
std::string finish_options(const OptionTexts& texts, SimOptions& options) {
    if (parse_ipv4(texts.address, options.address) != 0) {
        return "--address: not an IPv4 address: " + texts.address;
    }
    // The parser refuses --devices together with --device, so an empty list means generated
    // devices, one unless a count was given.
    if (texts.device_entries.empty()) {
        options.devices = generated_devices(texts.device_count);
    } else {
        // The range check in add_options covers only the --devices count, so the length of a
        // --device list is limited here.
        if (texts.device_entries.size() > MAX_DEVICES) {
            return "--device: at most " + std::to_string(MAX_DEVICES) + " devices";
        }
        // The list replaces whatever the options held. A bad entry ends the loop with the entries
        // before it already stored.
        options.devices.clear();
        for (const auto& text : texts.device_entries) {
            DeviceEntry device;
            if (parse_device_entry(text, device) != 0) {
                return "--device: expected UID,ADDRESS,MASK, got " + text;
            }
            options.devices.push_back(device);
        }
    }
    // 0 means that no record count was asked for, and the check is skipped. With 4 devices, 3 is
    // refused, while 4 passes and adds no fillers.
    if (options.announce_records != 0 && options.announce_records < options.devices.size()) {
        return "--announce-records: fewer records than devices";
    }
    // The conversion is modulo 256: -1 and 255 both become 0xff, and -128 becomes 0x80.
    options.reply_status = static_cast<std::uint8_t>(texts.reply_status);
    const std::map<std::string, FaultDirection> directions = {{"sent", FaultDirection::sent},
                                                              {"received", FaultDirection::received},
                                                              {"both", FaultDirection::both}};
    // at() throws on an unknown key. The IsMember check has let through only listed names, so a
    // name added there needs an entry in this map too; the same goes for the stop points below.
    options.fault_direction = directions.at(texts.fault_direction);
    const std::map<std::string, StopAfter> stops = {{"never", StopAfter::never},
                                                    {"data-ack", StopAfter::data_ack},
                                                    {"fin-ack", StopAfter::fin_ack},
                                                    {"reply", StopAfter::reply}};
    options.stop_after = stops.at(texts.stop_after);
    return {};
}

}  // namespace

// Reads one UID,ADDRESS,MASK entry and returns 0, or 1 with `device` unchanged, because the fields
// are parsed into a local entry that is assigned only when all three are good.
int parse_device_entry(const std::string& text, DeviceEntry& device) {
    std::istringstream fields(text);
    std::string uid;
    std::string address;
    std::string mask;
    std::string rest;
    // The first three reads must succeed and the fourth must fail: A,B stops at the missing mask,
    // and A,B,C,D is refused because D lands in `rest`.
    if (!std::getline(fields, uid, ',') || !std::getline(fields, address, ',') ||
        !std::getline(fields, mask, ',') || std::getline(fields, rest)) {
        return 1;
    }
    DeviceEntry parsed;
    if (parse_uid(uid, parsed.uid) != 0 || parse_ipv4(address, parsed.address) != 0 ||
        parse_ipv4(mask, parsed.mask) != 0) {
        return 1;
    }
    device = parsed;
    return 0;
}

std::vector<DeviceEntry> generated_devices(std::size_t count) {
    std::vector<DeviceEntry> devices;
    for (std::size_t i = 0; i < count; ++i) {
        DeviceEntry device;
        device.uid = GENERATED_UID_BASE + i;
        device.address = GENERATED_ADDRESS_BASE;
        // The sum is narrowed to one byte with no carry into the third, so the count has to keep
        // it at 255 or below. From a last byte of 10, the device at i = 2 would get 12.
        device.address[3] = static_cast<std::uint8_t>(GENERATED_ADDRESS_BASE[3] + i);
        device.mask = GENERATED_MASK;
        devices.push_back(device);
    }
    return devices;
}

int parse_options(int argc, const char* const* argv, SimOptions& options, std::ostream& out,
                  std::ostream& err) {
    CLI::App app{
        "devip-sim: plays embedded devices for devip, on one IPv4 address of this host.\n"
        "Writes one JSON object per line on standard output for every event.",
        "devip-sim"};
    OptionTexts texts;
    add_options(app, options, texts);
    // CallForHelp and CallForVersion derive from CLI::ParseError, so their handlers must come
    // first; otherwise --help would be reported as bad usage.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return OPTIONS_HELP;
    } catch (const CLI::CallForVersion&) {
        out << app.version() << std::endl;
        return OPTIONS_HELP;
    } catch (const CLI::ParseError& error) {
        return bad_usage(error.what(), err);
    }
    // Runs only after a parse without exceptions, because it relies on the checks that CLI11 has
    // made by then.
    const std::string refused = finish_options(texts, options);
    return refused.empty() ? OPTIONS_OK : bad_usage(refused, err);
}

}  // namespace devip::sim
