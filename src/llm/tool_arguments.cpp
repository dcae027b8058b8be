#include "llm/tool_arguments.hpp"

namespace kavo::llm {
namespace {

// Arguments come from the model; a deeper value is treated as unparsable rather
// than risking the recursion of whatever writes it later.
constexpr int kMaxDepth = 128;

}  // namespace

std::optional<nlohmann::json> parse_tool_arguments(std::string_view text) {
  bool too_deep = false;
  // The parser itself keeps its own stack, so it walks any depth safely; the
  // callback only notes that the limit was passed.
  const nlohmann::json::parser_callback_t watch_depth =
      [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if (depth >= kMaxDepth && (event == nlohmann::json::parse_event_t::object_start ||
                                   event == nlohmann::json::parse_event_t::array_start)) {
          too_deep = true;
        }
        return !too_deep;
      };
  nlohmann::json value = nlohmann::json::parse(text, watch_depth, /*allow_exceptions=*/false);
  if (too_deep || value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace kavo::llm
