#include "llm/tool_arguments.hpp"

#include "util/json/value_read.hpp"
#include "util/text/utf8.hpp"

namespace kavo::llm {

std::optional<nlohmann::json> parse_tool_arguments(std::string_view text) {
  // Request texts are sent with invalid bytes replaced, the arguments included.
  std::string repaired;
  if (!util::is_valid_utf8(text)) {
    repaired = util::sanitize_utf8(text);
    text = repaired;
  }
  util::JsonReader in(text);
  auto value = util::read_json_value(in);
  if (!value || !in.end_document()) return std::nullopt;
  return std::move(*value);
}

}  // namespace kavo::llm
