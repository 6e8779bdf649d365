#pragma once

// What devipctl prints: the same facts as aligned text for an operator and as
// JSON for a script, under the same names.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "common/ipv4_text.hpp"
#include "ctl/core/change.hpp"
#include "ctl/core/conflicts.hpp"
#include "ctl/core/listener.hpp"

namespace devip::ctl {

// The version of every JSON record's shape (docs/devipctl.schema.json);
// additions keep it, a change of meaning would raise it.
constexpr int JSON_SCHEMA = 1;

// A record's first two keys: {"type": TYPE, "schema": JSON_SCHEMA}.
nlohmann::ordered_json record_head(const char* type);

// A record as one line of JSON. Bytes that are not UTF-8 (an interface name,
// a path, a quoted input) become U+FFFD instead of failing the write.
std::string json_text(const nlohmann::ordered_json& record);

// A failure that ends a command (or one of a plan's problems), as a record:
// what went wrong, the exit status it ends with, what to do next (empty:
// nothing known) and the plan's line it is about (0: none).
struct Problem {
    std::string message;
    int exit_status = EXIT_USAGE;
    std::string advice{};
    std::size_t line = 0;
};

// The error record of a problem under --json: type error, message, exit_status, and line and advice where
// known.
nlohmann::ordered_json problem_json(const Problem& problem);

// A command's standard error that keeps each problem said on it as a record
// too (fail, keep_problem in scan.hpp), so that --json can print the records
// without reading the text back.
class ProblemStream : public std::ostream {
public:
    explicit ProblemStream(std::streambuf* text) : std::ostream(text) {}
    std::vector<Problem> problems;
};

// A duration as every text line gives it: "0.4 s", one decimal, rounded.
std::string duration_text(std::uint32_t ms);

// `list --json`: devices (each with its conflicts among the others and this
// PC's `host` addresses), the interfaces with their counts, and the time spent.
nlohmann::ordered_json list_json(const Hearing& hearing, const std::vector<LocalInterface>& interfaces,
                                 const std::vector<HostAddress>& host);

// The device list as aligned lines (UID, IP, mask, interface, local address,
// and "! " with the conflicts' words after a row that has some), with a
// header line when `header` is set, and after the rows one line explaining
// each kind of conflict shown.
std::string list_text(const Hearing& hearing, const std::vector<LocalInterface>& interfaces,
                      const std::vector<HostAddress>& host, bool header);

// The conflicts after a row of text: "! duplicate_ip,no_local_subnet"; empty without any.
std::string conflicts_mark(const std::vector<Conflict>& conflicts);

// One line per kind of conflict in `seen`: "! duplicate_ip: another device announces...".
std::string conflicts_legend(const std::vector<Conflict>& seen);

// One fact of a record, described once for both of its forms: its JSON key
// and value, and the words it adds to the record's line of text (empty: a
// fact for scripts only), placed in the line by ascending `place`.
struct Field {
    std::string key;
    nlohmann::ordered_json value{};
    std::string text{};
    int place = 0;
};
using Description = std::vector<Field>;

// The record of TYPE: its head, then every field's key and value, in order.
nlohmann::ordered_json as_json(const char* type, const Description& description);

// The record's line: every field's words, by place, in order within a place.
std::string as_text(const Description& description);

// A change's facts, for change_json and change_text.
Description describe_change(const ChangeOutcome& change);

// A change's record: type, schema, uid, action, before, after, interface,
// local_ip, result, reason, outcome, ok, verified, reply_lost, verify_ms, elapsed_ms,
// log_failed (root_ip and root_mask for set-root-ip).
nlohmann::ordered_json change_json(const ChangeOutcome& change);

// A change in one line: "fedcba9876543210: set-ip A/M -> B/N: done, verified in 0.4 s".
std::string change_text(const ChangeOutcome& change);

// A change's plan before anything is sent (--dry-run), for change_plan_json and change_plan_text.
Description describe_change_plan(const ChangeOutcome& change);

// The record of a dry run: type change_plan, uid, action, before, after
// (root_ip and root_mask for set-root-ip), orders, announced, interface, local_ip.
nlohmann::ordered_json change_plan_json(const ChangeOutcome& change);

// A dry run in one line: "fedcba9876543210: set-ip A/M -> B/N on eth1: would send set-ip; nothing sent".
std::string change_plan_text(const ChangeOutcome& change);

// The log's "done" line for one order of a change: UTC `time` and the order's facts.
nlohmann::ordered_json log_json(const ChangeOutcome& change, const SentOrder& order, const std::string& time);

// The log's "sending" line, written before order `action` of `change` goes out.
nlohmann::ordered_json sending_json(const ChangeOutcome& change, Action action, const std::string& order_id,
                                    const std::string& time);

}  // namespace devip::ctl
