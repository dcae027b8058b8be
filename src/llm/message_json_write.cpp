// The compact JSON text of the conversation records, keys in declared order.
#include <variant>

#include "llm/message.hpp"

namespace kavo::llm {
namespace {

void write_tool_call(util::JsonWriter& out, const ToolCallInfo& call) {
  out.begin_object();
  out.key("id").string(call.id);
  out.key("name").string(call.name);
  // Goes out as a JSON string and not as nested JSON, so arguments that are not valid JSON
  // themselves cannot break the document.
  out.key("arguments").string(call.arguments);
  out.end_object();
}

// Writes a one-key object named after the alternative held, so the text "hi" becomes
// {"Text":"hi"}.
void write_content_part(util::JsonWriter& out, const ContentPart& part) {
  out.begin_object();
  if (const auto* text = std::get_if<ContentPart::Text>(&part.value)) {
    out.key("Text").string(text->text);
  } else {
    // `std::get` throws for any other alternative, so a third kind of part needs its own branch
    // before this one.
    const auto& image = std::get<ContentPart::ImageBase64>(part.value);
    out.key("ImageBase64").begin_object();
    out.key("media_type").string(image.media_type);
    out.key("data").string(image.data);
    out.end_object();
  }
  out.end_object();
}

// Writes one key and its content for the alternative held. The caller must have opened the
// enclosing object and must close it afterwards. A new alternative in `Message::Variant` does not
// compile until it has an overload here.
struct BodyWriter {
  util::JsonWriter& out;

  void operator()(const Message::System& m) const { out.key("System").string(m.text); }
  void operator()(const Message::User& m) const { out.key("User").string(m.text); }
  void operator()(const Message::UserMultimodal& m) const {
    out.key("UserMultimodal").begin_object();
    out.key("parts").begin_array();
    for (const auto& part : m.parts) write_content_part(out, part);
    out.end_array();
    out.end_object();
  }
  void operator()(const Message::Assistant& m) const {
    out.key("Assistant").begin_object();
    // The key is written whether or not there is content, and the optional is handed over whole,
    // so absent and empty text are not merged here.
    out.key("content").optional_string(m.content);
    out.key("tool_calls").begin_array();
    for (const auto& call : m.tool_calls) write_tool_call(out, call);
    out.end_array();
    out.end_object();
  }
  void operator()(const Message::ToolResult& m) const {
    out.key("ToolResult").begin_object();
    out.key("tool_call_id").string(m.tool_call_id);
    out.key("content").string(m.content);
    out.end_object();
  }
};

}  // namespace

void Message::to_json_text(util::JsonWriter& out) const {
  out.begin_object();
  std::visit(BodyWriter{out}, value);
  out.end_object();
}

// Uses a writer of its own, so the result is a complete document holding just this message.
std::string Message::to_json_text() const {
  util::JsonWriter out;
  to_json_text(out);
  // `take()` is called on an rvalue: the writer gives up its text and must not be used afterwards.
  return std::move(out).take();
}

// Zero counters are written too, under the same four keys that `kTokenUsageFields` reads back.
void write_token_usage(util::JsonWriter& out, const TokenUsage& usage) {
  out.begin_object();
  out.key("input_tokens").number(usage.input_tokens);
  out.key("output_tokens").number(usage.output_tokens);
  out.key("cached_input_tokens").number(usage.cached_input_tokens);
  out.key("cache_creation_tokens").number(usage.cache_creation_tokens);
  out.end_object();
}

}  // namespace kavo::llm
