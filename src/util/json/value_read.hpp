// Reading any JSON value from the pull reader into a value tree (tool schemas,
// tool arguments, JSON-RPC params and results).
#pragma once

#include <nlohmann/json.hpp>

#include "util/json/reader.hpp"

namespace kavo::util {

// The value that starts at the reader, built with ordered keys. Its nesting counts
// towards the reader's limit, and a repeated key keeps its last value.
[[nodiscard]] JsonResult<nlohmann::json> read_json_value(JsonReader& in);

// One whole document: a value and nothing after it but blanks.
[[nodiscard]] JsonResult<nlohmann::json> read_json_document(std::string_view text);

}  // namespace kavo::util
