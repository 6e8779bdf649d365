#pragma once

// The JSON records the unit suites build, kept for the schema test: where
// DEVIP_JSON_SAMPLES names a file (CTest sets it for the suites that build
// records), each sampled record is appended to it as one line, and
// json_schema_samples checks that file against docs/devipctl.schema.json.

#include <string>

namespace devip::testing {

// Appends `line` and a line end to the file that DEVIP_JSON_SAMPLES names; a
// write that fails fails the test. Nothing when the variable is unset.
void keep_json_sample(const std::string& line);

// The record itself, kept as a sample: wrap each record a test builds.
template <typename Json>
Json sampled(Json record) {
    keep_json_sample(record.dump());
    return record;
}

}  // namespace devip::testing
