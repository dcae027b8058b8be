/*
 * Gathers the text of messages for a request body and estimates how large that body will be. The
 * estimate counts raw bytes per message kind and adds allowances for keys and escaping; it is a
 * size hint, not a bound.
 */
#include "llm/request_text.hpp"

#include <variant>

namespace kavo::llm {

std::string joined_text_parts(const std::vector<ContentPart>& parts) {
  std::string joined;
  // A flag instead of a test for empty text, so an empty first part still gets its line feed: ""
  // and "a" give "\na".
  bool first = true;
  for (const auto& part : parts) {
    const auto* text = std::get_if<ContentPart::Text>(&part.value);
    if (text == nullptr) continue;
    if (!first) joined.push_back('\n');
    joined += text->text;
    first = false;
  }
  return joined;
}

namespace {

struct TextSize {
  std::size_t operator()(const Message::System& m) const { return m.text.size(); }
  std::size_t operator()(const Message::User& m) const { return m.text.size(); }
  std::size_t operator()(const Message::UserMultimodal& m) const {
    std::size_t size = 0;
    for (const auto& part : m.parts)
      if (const auto* text = std::get_if<ContentPart::Text>(&part.value))
        size += text->text.size() + 1;
    return size;
  }
  std::size_t operator()(const Message::Assistant& m) const {
    std::size_t size = m.content ? m.content->size() : 0;
    for (const auto& call : m.tool_calls)
      size += call.id.size() + call.name.size() + call.arguments.size() + 64;
    return size;
  }
  std::size_t operator()(const Message::ToolResult& m) const {
    return m.tool_call_id.size() + m.content.size();
  }
};

}  // namespace

std::size_t estimated_body_size(const ChatRequest& request) {
  // Room for keys and a little escaping on top of the raw texts.
  std::size_t size = 256 + request.tools.size() * 512;
  for (const auto& message : request.messages) size += std::visit(TextSize{}, message.value) + 48;
  // One 1000-byte user message without tools gives 256 + 1000 + 48 = 1304, plus 81, so 1385.
  return size + size / 16;
}

}  // namespace kavo::llm
