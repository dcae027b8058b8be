// Decoding a chat-completion reply: the first choice's message and the usage.
// Every choice is decoded, so a malformed later choice fails the reply too.
#include "llm/openai.hpp"
#include "llm/reply_reading.hpp"

namespace kavo::llm {
namespace {

using namespace reply;

// What is kept of one choice's message. `content` stays empty for an absent or null key, which is
// distinct from an empty string.
struct ReplyMessage {
  std::optional<std::string> content;
  std::vector<ToolCallInfo> tool_calls;
};

JsonResult<void> read_function(JsonReader& in, ToolCallInfo& call) {
  // The index handed to the lambda is the position in this list, here 0 for `name` and 1 for
  // `arguments`. The required set uses the same numbers, so reordering the names means changing
  // both.
  Fields fields{"name", "arguments"};
  return read_object(in, fields, {0, 1}, [&](std::size_t index) -> JsonResult<void> {
    auto text = read_string(in);
    if (!text) return std::unexpected(text.error());
    (index == 0 ? call.name : call.arguments) = std::move(*text);
    return {};
  });
}

// All three members must be present. `type` is read and then dropped, while `arguments` stays the
// text the model wrote and is not parsed as JSON here.
JsonResult<void> read_tool_call(JsonReader& in, ToolCallInfo& call) {
  Fields fields{"id", "type", "function"};
  return read_object(in, fields, {0, 1, 2}, [&](std::size_t index) -> JsonResult<void> {
    if (index == 2) return read_function(in, call);
    auto text = read_string(in);  // any `type` text is accepted
    if (!text) return std::unexpected(text.error());
    if (index == 0) call.id = std::move(*text);
    return {};
  });
}

// Only `role` is required. A null in one of the other members counts as if the key were absent.
JsonResult<void> read_message(JsonReader& in, ReplyMessage& message) {
  Fields fields{"role", "content", "tool_calls", "tool_call_id"};
  return read_object(in, fields, {0}, [&](std::size_t index) -> JsonResult<void> {
    if (index != 0) {
      // The null test has to come before the typed readers. When it answers false it has consumed
      // nothing but white space, so the value is still there to read.
      auto null = take_null(in);
      if (!null) return std::unexpected(null.error());
      if (*null) return {};
    }
    if (index == 2) {
      return read_array(in, [&]() -> JsonResult<void> {
        // The element is appended first and filled in place. The reference is used only until this
        // call returns, before another append could move the elements.
        return read_tool_call(in, message.tool_calls.emplace_back());
      });
    }
    auto text = read_string(in);
    if (!text) return std::unexpected(text.error());
    // `role` and `tool_call_id` (0 and 3) must still be read to move past them, but their texts
    // are dropped.
    if (index == 1) message.content = std::move(*text);
    return {};
  });
}

JsonResult<void> read_choice(JsonReader& in, ReplyMessage& message) {
  Fields fields{"message"};
  return read_object(in, fields, {0}, [&](std::size_t) { return read_message(in, message); });
}

JsonResult<void> read_details(JsonReader& in, TokenUsage& usage) {
  Fields fields{"cached_tokens"};
  return read_object(in, fields, {}, [&](std::size_t) -> JsonResult<void> {
    auto count = read_u32(in);
    if (!count) return std::unexpected(count.error());
    usage.cached_input_tokens = *count;
    return {};
  });
}

// Both token counts are required once a usage object is present. The details may be absent or
// null, and `cached_input_tokens` then keeps its default.
JsonResult<void> read_usage(JsonReader& in, TokenUsage& usage) {
  Fields fields{"prompt_tokens", "completion_tokens", "prompt_tokens_details"};
  return read_object(in, fields, {0, 1}, [&](std::size_t index) -> JsonResult<void> {
    if (index == 2) {
      auto null = take_null(in);
      if (!null) return std::unexpected(null.error());
      return *null ? JsonResult<void>() : read_details(in, usage);
    }
    auto count = read_u32(in);
    if (!count) return std::unexpected(count.error());
    (index == 0 ? usage.input_tokens : usage.output_tokens) = *count;
    return {};
  });
}

struct Reply {
  std::optional<ReplyMessage> first;
  bool any_choice = false;
  TokenUsage usage;
};

JsonResult<void> read_reply(JsonReader& in, Reply& reply) {
  Fields fields{"model", "choices", "usage"};
  return read_object(in, fields, {0, 1}, [&](std::size_t index) -> JsonResult<void> {
    switch (index) {
      // The model name is read for its type alone; the text is not kept.
      case 0: {
        auto model = read_string(in);
        if (!model) return std::unexpected(model.error());
        return {};
      }
      case 1:
        return read_array(in, [&]() -> JsonResult<void> {
          // Each choice gets a fresh message, so tool calls of a later choice cannot be appended
          // to those of the first.
          ReplyMessage message;
          if (auto ok = read_choice(in, message); !ok) return ok;
          if (!reply.first) reply.first = std::move(message);
          return {};
        });
      default: {
        auto null = take_null(in);
        if (!null) return std::unexpected(null.error());
        return *null ? JsonResult<void>() : read_usage(in, reply.usage);
      }
    }
  });
}

}  // namespace

ChatResult decode_openai_reply(std::string_view body) {
  Reply reply;
  if (auto fault = decode_document(body, [&](JsonReader& in) { return read_reply(in, reply); }))
    return std::unexpected(LlmError::serialization(std::move(*fault)));
  // `"choices": []` satisfies the required-key check, since the key was seen, and is turned down
  // only here.
  if (!reply.first) return std::unexpected(LlmError::serialization("empty choices array"));
  return ChatResponse{
      Message::assistant(std::move(reply.first->content), std::move(reply.first->tool_calls)),
      reply.usage};
}

}  // namespace kavo::llm
