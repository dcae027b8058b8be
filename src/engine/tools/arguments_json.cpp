/*
 * Parses a text strictly as one JSON value, after repairing any invalid UTF-8.
 */
#include "engine/tools/arguments_json.hpp"

#include "util/json/reader.hpp"
#include "util/json/value_read.hpp"
#include "util/text/utf8.hpp"

namespace kavo::engine::tools {

std::expected<nlohmann::json, std::string> parse_arguments_json(std::string_view text) {
  // Lives as long as the function because `text`, and the reader made from it, may view it.
  std::string repaired;
  if (!util::is_valid_utf8(text)) {
    repaired = util::sanitize_utf8(text);
    text = repaired;
  }
  util::JsonReader in(text);
  auto value = util::read_json_value(in);
  if (!value) return std::unexpected(value.error().place(in.position()).display());
  // Without this check `{} x` would pass as `{}`.
  if (auto end = in.end_document(); !end) {
    return std::unexpected(end.error().place(in.position()).display());
  }
  return std::move(*value);
}

}  // namespace kavo::engine::tools
