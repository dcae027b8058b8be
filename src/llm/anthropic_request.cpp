// The request body of the messages format: system text lifted out, assistant turns
// and tool results as typed content blocks, a default length limit.
#include <variant>

#include <nlohmann/json.hpp>

#include "llm/anthropic.hpp"
#include "llm/request_text.hpp"
#include "llm/tool_arguments.hpp"
#include "util/json/float_text.hpp"
#include "util/json/value_text.hpp"

namespace kavo::llm {
namespace {

constexpr std::uint32_t kDefaultMaxTokens = 4096;

struct MessageWriter {
  util::JsonWriter& out;

  void operator()(const Message::System&) const {}  // lifted into `system`
  void operator()(const Message::User& m) const { user_text(m.text); }
  void operator()(const Message::UserMultimodal& m) const { user_text(joined_text_parts(m.parts)); }
  void operator()(const Message::Assistant& m) const {
    out.begin_object();
    out.key("role").string("assistant");
    out.key("content").begin_array();
    if (m.content) {
      out.begin_object();
      out.key("type").string("text");
      out.key("text").string(*m.content);
      out.end_object();
    }
    for (const auto& call : m.tool_calls) {
      out.begin_object();
      out.key("type").string("tool_use");
      out.key("id").string(call.id);
      out.key("name").string(call.name);
      out.key("input");
      write_tool_input(call.arguments);
      out.end_object();
    }
    out.end_array();
    out.end_object();
  }
  void operator()(const Message::ToolResult& m) const {
    out.begin_object();
    out.key("role").string("user");
    out.key("content").begin_array();
    out.begin_object();
    out.key("type").string("tool_result");
    out.key("tool_use_id").string(m.tool_call_id);
    out.key("content").string(m.content);
    out.end_object();
    out.end_array();
    out.end_object();
  }

  void user_text(std::string_view text) const {
    out.begin_object();
    out.key("role").string("user");
    out.key("content").string(text);
    out.end_object();
  }

  // Arguments that do not parse as one JSON value are sent as an empty object.
  void write_tool_input(std::string_view arguments) const {
    if (auto value = parse_tool_arguments(arguments)) {
      util::write_json_value(out, *value);
    } else {
      out.begin_object().end_object();
    }
  }
};

// Every system text, in order, joined by a blank line. Keeping only the last one
// would drop the agent's own prompt as soon as the context gains a memory or
// summary system message after it.
std::optional<std::string> joined_system_text(const std::vector<Message>& messages) {
  std::optional<std::string> joined;
  for (const auto& message : messages) {
    const auto* system = message.get_if<Message::System>();
    if (system == nullptr) continue;
    if (joined) {
      *joined += "\n\n";
      *joined += system->text;
    } else {
      joined = system->text;
    }
  }
  return joined;
}

void write_tools(util::JsonWriter& out, const std::vector<ToolDefinition>& tools) {
  out.key("tools").begin_array();
  for (const auto& tool : tools) {
    out.begin_object();
    out.key("name").string(tool.name);
    out.key("description").string(tool.description);
    out.key("input_schema");
    util::write_json_value(out, tool.parameters);
    out.end_object();
  }
  out.end_array();
}

}  // namespace

std::string anthropic_request_body(std::string_view model, const ChatRequest& request) {
  util::JsonWriter out(estimated_body_size(request));
  out.begin_object();
  out.key("model").string(model);
  out.key("max_tokens").number(request.max_tokens.value_or(kDefaultMaxTokens));
  if (auto system = joined_system_text(request.messages)) out.key("system").string(*system);
  out.key("messages").begin_array();
  const MessageWriter writer{out};
  for (const auto& message : request.messages) std::visit(writer, message.value);
  out.end_array();
  if (!request.tools.empty()) write_tools(out, request.tools);
  if (request.temperature) out.key("temperature").raw(util::float_json_text(*request.temperature));
  out.end_object();
  return std::move(out).take();
}

}  // namespace kavo::llm
