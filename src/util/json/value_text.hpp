// Writes a JSON value (tool schemas, tool inputs) into a compact JSON text, keys in
// the value's own ascending order, numbers in their shortest round-trip form.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "util/json/writer.hpp"

namespace kavo::util {

// The values come from readers that bound their nesting, so the walk is recursive.
void write_json_value(JsonWriter& out, const nlohmann::json& value);

[[nodiscard]] std::string json_value_text(const nlohmann::json& value);

}  // namespace kavo::util
