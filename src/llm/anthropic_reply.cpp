// Decoding a messages reply: text blocks joined, tool_use blocks as tool calls,
// usage with the cache counts. Every block is decoded, so one malformed block
// fails the reply.
#include <limits>

#include "llm/anthropic.hpp"
#include "llm/reply_reading.hpp"
#include "util/json/messages.hpp"
#include "util/json/value_read.hpp"
#include "util/json/value_text.hpp"

namespace kavo::llm {
namespace {

using namespace reply;
namespace msg = util::json_messages;

enum class BlockType { Text, ToolUse, ToolResult };

struct Reply {
  std::optional<std::string> text;
  std::vector<ToolCallInfo> tool_calls;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_read = 0;
  std::uint32_t cache_creation = 0;
};

// A block names its variant in `type`, which may stand anywhere in the object:
// a second reader looks ahead for it, the real reader then reads the block.
JsonResult<BlockType> look_for_block_type(JsonReader lookahead) {
  if (lookahead.skip_whitespace() != '{')
    return std::unexpected(lookahead.peek_invalid_type(msg::kExpectMap));
  lookahead.eat();
  bool first = true;
  while (true) {
    auto key = lookahead.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const bool is_type = **key == "type";
    if (auto ok = lookahead.parse_colon(); !ok) return std::unexpected(ok.error());
    if (!is_type) {
      if (auto ok = lookahead.skip_value(); !ok) return std::unexpected(ok.error());
      continue;
    }
    auto name = read_string(lookahead);
    if (!name) return std::unexpected(name.error());
    if (*name == "text") return BlockType::Text;
    if (*name == "tool_use") return BlockType::ToolUse;
    if (*name == "tool_result") return BlockType::ToolResult;
    return std::unexpected(lookahead.fix(util::JsonReadError(
        msg::unknown_variant(*name, msg::one_of({"text", "tool_use", "tool_result"})))));
  }
  lookahead.eat();
  return std::unexpected(lookahead.fix(util::JsonReadError(msg::missing_field("type"))));
}

JsonResult<BlockType> block_type(const JsonReader& in) {
  // The look-ahead runs on a fresh reader over the rest of the text: a copy of `in`
  // would also copy the last escaped string it decoded, which may be megabytes long,
  // once per block. Only a failure is looked for again with a copy, whose positions
  // count from the start of the body.
  auto type = look_for_block_type(JsonReader(in.text().substr(in.offset())));
  if (type) return type;
  return look_for_block_type(in);
}

JsonResult<void> skip_string(JsonReader& in) {
  auto text = read_string(in);
  if (!text) return std::unexpected(text.error());
  return {};
}

JsonResult<void> read_text_block(JsonReader& in, Reply& reply) {
  Fields fields{"type", "text"};
  return read_object(in, fields, {1}, [&](std::size_t index) -> JsonResult<void> {
    if (index == 0) return skip_string(in);
    auto text = read_string(in);
    if (!text) return std::unexpected(text.error());
    if (reply.text)
      *reply.text += *text;
    else
      reply.text = std::move(*text);
    return {};
  });
}

JsonResult<void> read_tool_use_block(JsonReader& in, Reply& reply) {
  ToolCallInfo call;
  Fields fields{"type", "id", "name", "input"};
  auto ok = read_object(in, fields, {1, 2, 3}, [&](std::size_t index) -> JsonResult<void> {
    if (index == 0) return skip_string(in);
    if (index == 3) {
      auto input = util::read_json_value(in);
      if (!input) return std::unexpected(input.error());
      call.arguments = util::json_value_text(*input);
      return {};
    }
    auto text = read_string(in);
    if (!text) return std::unexpected(text.error());
    (index == 1 ? call.id : call.name) = std::move(*text);
    return {};
  });
  if (ok) reply.tool_calls.push_back(std::move(call));
  return ok;
}

// Tool results in a reply are decoded (their shape is checked) and then dropped.
JsonResult<void> read_tool_result_block(JsonReader& in) {
  Fields fields{"type", "tool_use_id", "content"};
  return read_object(in, fields, {1, 2}, [&](std::size_t) { return skip_string(in); });
}

JsonResult<void> read_block(JsonReader& in, Reply& reply) {
  auto type = block_type(in);
  if (!type) return std::unexpected(type.error());
  switch (*type) {
    case BlockType::Text:
      return read_text_block(in, reply);
    case BlockType::ToolUse:
      return read_tool_use_block(in, reply);
    case BlockType::ToolResult:
      return read_tool_result_block(in);
  }
  return {};
}

JsonResult<void> read_usage(JsonReader& in, Reply& reply) {
  Fields fields{"input_tokens", "output_tokens", "cache_read_input_tokens",
                "cache_creation_input_tokens"};
  return read_object(in, fields, {0, 1}, [&](std::size_t index) -> JsonResult<void> {
    auto count = read_u32(in);
    if (!count) return std::unexpected(count.error());
    std::uint32_t* targets[] = {&reply.input_tokens, &reply.output_tokens, &reply.cache_read,
                                &reply.cache_creation};
    *targets[index] = *count;
    return {};
  });
}

JsonResult<void> read_reply(JsonReader& in, Reply& reply) {
  Fields fields{"model", "content", "usage"};
  return read_object(in, fields, {0, 1, 2}, [&](std::size_t index) -> JsonResult<void> {
    switch (index) {
      case 0:
        return skip_string(in);
      case 1:
        return read_array(in, [&] { return read_block(in, reply); });
      default:
        return read_usage(in, reply);
    }
  });
}

// The three input counts are summed; a sum beyond 32 bits stops at the largest count
// rather than wrapping round to a small number.
std::uint32_t saturating_sum(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  const std::uint64_t sum = a + b + c;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

}  // namespace

ChatResult decode_anthropic_reply(std::string_view body) {
  Reply reply;
  if (auto fault = decode_document(body, [&](JsonReader& in) { return read_reply(in, reply); }))
    return std::unexpected(LlmError::serialization(std::move(*fault)));
  TokenUsage usage;
  usage.input_tokens = saturating_sum(reply.input_tokens, reply.cache_read, reply.cache_creation);
  usage.output_tokens = reply.output_tokens;
  usage.cached_input_tokens = reply.cache_read;
  usage.cache_creation_tokens = reply.cache_creation;
  return ChatResponse{Message::assistant(std::move(reply.text), std::move(reply.tool_calls)),
                      usage};
}

}  // namespace kavo::llm
