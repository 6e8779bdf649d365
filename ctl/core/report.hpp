#pragma once

// What devipctl prints: the same facts as aligned text for an operator and as
// JSON for a script, under the same names.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/ipv4_text.hpp"
#include "ctl/core/change.hpp"
#include "ctl/core/listener.hpp"

namespace devip::ctl {

// The version of every JSON record's shape (docs/devipctl.schema.json);
// additions keep it, a change of meaning would raise it.
constexpr int JSON_SCHEMA = 1;

// A record's first two keys: {"type": TYPE, "schema": JSON_SCHEMA}.
nlohmann::ordered_json record_head(const char* type);

// A duration as every text line gives it: "0.4 s", one decimal, rounded.
std::string duration_text(std::uint32_t ms);

// `list --json`: devices, the interfaces with their counts, and the time spent.
nlohmann::ordered_json list_json(const Hearing& hearing, const std::vector<LocalInterface>& interfaces);

// The device list as aligned lines (UID, IP, mask, interface, local address),
// with a header line when `header` is set.
std::string list_text(const Hearing& hearing, const std::vector<LocalInterface>& interfaces, bool header);

// A change's record: type, schema, uid, action, before, after, interface,
// local_ip, result, reason, outcome, ok, verified, reply_lost, verify_ms, elapsed_ms
// (root_ip and root_mask for set-root-ip).
nlohmann::ordered_json change_json(const ChangeOutcome& change);

// A change in one line: "fedcba9876543210: set-ip A/M -> B/N: done, verified in 0.4 s".
std::string change_text(const ChangeOutcome& change);

// The log's line for one order of a change: UTC `time` and the order's facts.
nlohmann::ordered_json log_json(const ChangeOutcome& change, const SentOrder& order, const std::string& time);

}  // namespace devip::ctl
