// The JSON value form of the conversation records. nlohmann's objects keep their
// keys sorted, which is the order every JSON value of ours must have. Texts are
// sanitised on the way in: a value holding invalid UTF-8 would make dump() throw.
#include <nlohmann/json.hpp>
#include <variant>

#include "llm/message.hpp"
#include "util/text/utf8.hpp"

namespace kavo::llm {
namespace {

using nlohmann::json;

// Each string value in this file goes through here, so a new text field should too; the keys are
// literals and need no treatment.
json text_value(const std::string& text) {
  return json(util::sanitize_utf8(text));
}

json tool_call_value(const ToolCallInfo& call) {
  json object = json::object();
  object["id"] = text_value(call.id);
  object["name"] = text_value(call.name);
  // Stays a string in the value form as well; the arguments are not parsed into an object.
  object["arguments"] = text_value(call.arguments);
  return object;
}

// Gives the same one-key shape as the text writer, such as {"Text":"hi"}.
json content_part_value(const ContentPart& part) {
  json object = json::object();
  if (const auto* text = std::get_if<ContentPart::Text>(&part.value)) {
    object["Text"] = text_value(text->text);
  } else {
    const auto& image = std::get<ContentPart::ImageBase64>(part.value);
    json body = json::object();
    body["media_type"] = text_value(image.media_type);
    body["data"] = text_value(image.data);
    object["ImageBase64"] = std::move(body);
  }
  return object;
}

// Adds one key to an object owned by the caller. The operators can be const because they change
// the referenced object and not the visitor.
struct BodyValue {
  json& object;

  void operator()(const Message::System& m) const { object["System"] = text_value(m.text); }
  void operator()(const Message::User& m) const { object["User"] = text_value(m.text); }
  void operator()(const Message::UserMultimodal& m) const {
    // Made an array explicitly: a default-constructed `json` is null, so a message without parts
    // would otherwise give null instead of [].
    json parts = json::array();
    for (const auto& part : m.parts) parts.push_back(content_part_value(part));
    json body = json::object();
    body["parts"] = std::move(parts);
    object["UserMultimodal"] = std::move(body);
  }
  void operator()(const Message::Assistant& m) const {
    // An explicit array for the same reason, and here it is needed for reading back, as a turn
    // without calls is common and `tool_calls` is required.
    json calls = json::array();
    for (const auto& call : m.tool_calls) calls.push_back(tool_call_value(call));
    json body = json::object();
    // Absent content becomes an explicit null under a key that is still present, while empty text
    // becomes "". Both branches have to be `json` for the conditional to compile.
    body["content"] = m.content ? text_value(*m.content) : json(nullptr);
    body["tool_calls"] = std::move(calls);
    object["Assistant"] = std::move(body);
  }
  void operator()(const Message::ToolResult& m) const {
    json body = json::object();
    body["tool_call_id"] = text_value(m.tool_call_id);
    body["content"] = text_value(m.content);
    object["ToolResult"] = std::move(body);
  }
};

}  // namespace

// The visitor fills the local object through its reference, so the visit has to be finished before
// the object is returned.
json Message::to_json_value() const {
  json object = json::object();
  std::visit(BodyValue{object}, value);
  return object;
}

// Dumping this gives `cache_creation_tokens` first, because the keys are sorted, whereas
// `write_token_usage` starts with `input_tokens`.
json token_usage_to_json_value(const TokenUsage& usage) {
  json object = json::object();
  object["input_tokens"] = usage.input_tokens;
  object["output_tokens"] = usage.output_tokens;
  object["cached_input_tokens"] = usage.cached_input_tokens;
  object["cache_creation_tokens"] = usage.cache_creation_tokens;
  return object;
}

}  // namespace kavo::llm
