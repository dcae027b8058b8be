// The request body of the chat-completion format: keys in a fixed order, absent
// optional fields left out, system messages kept in place.
#include <variant>

#include "llm/openai.hpp"
#include "llm/request_text.hpp"
#include "util/json/float_text.hpp"
#include "util/json/value_text.hpp"

namespace kavo::llm {
namespace {

// The visitor for `Message::value`. Each overload writes one complete object into the open
// messages array, so the caller adds nothing around it. It holds a reference, and the JSON writer
// must outlive it.
struct MessageWriter {
  util::JsonWriter& out;

  void operator()(const Message::System& m) const { role_and_content("system", m.text); }
  void operator()(const Message::User& m) const { role_and_content("user", m.text); }
  // The parts are flattened into one string. A turn without a text part is still sent, with an
  // empty `content`.
  void operator()(const Message::UserMultimodal& m) const {
    role_and_content("user", joined_text_parts(m.parts));
  }
  void operator()(const Message::Assistant& m) const {
    out.begin_object();
    out.key("role").string("assistant");
    // An empty but present text is written as `""`; only an absent one drops the key. A turn with
    // calls alone thus has no `content`.
    if (m.content) out.key("content").string(*m.content);
    if (!m.tool_calls.empty()) {
      out.key("tool_calls").begin_array();
      for (const auto& call : m.tool_calls) {
        out.begin_object();
        out.key("id").string(call.id);
        out.key("type").string("function");
        out.key("function").begin_object();
        out.key("name").string(call.name);
        // The arguments go out as a JSON string, not as a nested value: `{"a":1}` is sent as
        // `"{\"a\":1}"`.
        out.key("arguments").string(call.arguments);
        out.end_object();
        out.end_object();
      }
      out.end_array();
    }
    out.end_object();
  }
  void operator()(const Message::ToolResult& m) const {
    out.begin_object();
    out.key("role").string("tool");
    out.key("content").string(m.content);
    out.key("tool_call_id").string(m.tool_call_id);
    out.end_object();
  }

  void role_and_content(std::string_view role, std::string_view content) const {
    out.begin_object();
    out.key("role").string(role);
    out.key("content").string(content);
    out.end_object();
  }
};

void write_tools(util::JsonWriter& out, const std::vector<ToolDefinition>& tools) {
  out.key("tools").begin_array();
  for (const auto& tool : tools) {
    out.begin_object();
    out.key("type").string("function");
    out.key("function").begin_object();
    out.key("name").string(tool.name);
    out.key("description").string(tool.description);
    // The key stands alone because the schema is a whole JSON value, which the next call writes in
    // the key's place.
    out.key("parameters");
    util::write_json_value(out, tool.parameters);
    out.end_object();
    out.end_object();
  }
  out.end_array();
}

}  // namespace

bool is_reasoning_model(std::string_view model) {
  // Full Unicode lower-casing maps no non-ASCII character onto the ASCII letters
  // of these prefixes (only the Kelvin sign becomes an ASCII letter, "k"), so
  // lower-casing the ASCII letters of the head decides the same.
  std::string head;
  // Eight characters are enough, as the longest prefix tested, "gpt-4.5", has seven. "GPT-5-mini"
  // becomes "gpt-5-mi" and matches.
  for (unsigned char c : model.substr(0, 8))
    head.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
  const std::string_view text(head);
  // Only the start of the name counts: "o1-mini" matches, whereas "gpt-4.1" and a name with a path
  // in front, such as "x/o1", do not.
  return text.starts_with("o1") || text.starts_with("o3") || text.starts_with("gpt-5") ||
         text.starts_with("gpt-4.5");
}

std::string openai_request_body(std::string_view model, const ChatRequest& request) {
  util::JsonWriter out(estimated_body_size(request));
  out.begin_object();
  out.key("model").string(model);
  out.key("messages").begin_array();
  const MessageWriter writer{out};
  for (const auto& message : request.messages) std::visit(writer, message.value);
  out.end_array();
  // Without tools the key is left out instead of being sent as an empty array.
  if (!request.tools.empty()) write_tools(out, request.tools);
  // For these models a requested temperature is silently dropped, and the token limit goes under
  // another key. The two limit keys never appear together.
  if (is_reasoning_model(model)) {
    if (request.max_tokens) out.key("max_completion_tokens").number(*request.max_tokens);
  } else {
    if (request.temperature)
      out.key("temperature").raw(util::float_json_text(*request.temperature));
    if (request.max_tokens) out.key("max_tokens").number(*request.max_tokens);
  }
  out.end_object();
  return std::move(out).take();
}

}  // namespace kavo::llm
