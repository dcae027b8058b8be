// The conversation records: one Message per turn, the ContentParts of a mixed
// text-and-image user turn, the ToolCallInfos of an assistant turn, and the
// TokenUsage of one model call. Plain values; their behaviour is their JSON form.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/json/error.hpp"
#include "util/json/writer.hpp"

namespace kavo::util {
class JsonReader;
class JsonValue;
}  // namespace kavo::util

namespace kavo::llm {

struct ToolCallInfo {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text exactly as the model gave it; never parsed here

  friend bool operator==(const ToolCallInfo&, const ToolCallInfo&) = default;
};

struct TokenUsage {
  std::uint32_t input_tokens = 0;  // every prompt token, cached ones included
  std::uint32_t output_tokens = 0;
  std::uint32_t cached_input_tokens = 0;    // part of input_tokens read from the cache
  std::uint32_t cache_creation_tokens = 0;  // part of input_tokens written to the cache

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct ContentPart {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ImageBase64 {
    std::string media_type;
    std::string data;
    friend bool operator==(const ImageBase64&, const ImageBase64&) = default;
  };
  using Variant = std::variant<Text, ImageBase64>;

  Variant value;

  static ContentPart text(std::string text) { return {Text{std::move(text)}}; }
  static ContentPart image_base64(std::string media_type, std::string data) {
    return {ImageBase64{std::move(media_type), std::move(data)}};
  }

  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

struct Message {
  struct System {
    std::string text;
    friend bool operator==(const System&, const System&) = default;
  };
  struct User {
    std::string text;
    friend bool operator==(const User&, const User&) = default;
  };
  struct UserMultimodal {
    std::vector<ContentPart> parts;
    friend bool operator==(const UserMultimodal&, const UserMultimodal&) = default;
  };
  struct Assistant {
    std::optional<std::string> content;  // empty text is present text, not absent
    std::vector<ToolCallInfo> tool_calls;
    friend bool operator==(const Assistant&, const Assistant&) = default;
  };
  struct ToolResult {
    std::string tool_call_id;
    std::string content;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  using Variant = std::variant<System, User, UserMultimodal, Assistant, ToolResult>;

  Variant value;

  static Message system(std::string text) { return {System{std::move(text)}}; }
  static Message user(std::string text) { return {User{std::move(text)}}; }
  static Message user_multimodal(std::vector<ContentPart> parts) {
    return {UserMultimodal{std::move(parts)}};
  }
  static Message assistant(std::optional<std::string> content,
                           std::vector<ToolCallInfo> tool_calls = {}) {
    return {Assistant{std::move(content), std::move(tool_calls)}};
  }
  static Message tool_result(std::string tool_call_id, std::string content) {
    return {ToolResult{std::move(tool_call_id), std::move(content)}};
  }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  // Writes the externally tagged compact form into the enclosing document.
  void to_json_text(util::JsonWriter& out) const;
  std::string to_json_text() const;
  // The same keys and values as a JSON value (objects in ascending key order).
  nlohmann::json to_json_value() const;

  // Reads one message at the reader's value and leaves the reader just behind it.
  static util::JsonResult<Message> from_json(util::JsonReader& reader);
  // Reads one message from an already parsed value (errors carry no position).
  static util::JsonResult<Message> from_content(const util::JsonValue& value);

  friend bool operator==(const Message&, const Message&) = default;
};

// TokenUsage travels inside events and has no operation of its own there, but the
// event writer and the value form share these two.
void write_token_usage(util::JsonWriter& out, const TokenUsage& usage);
nlohmann::json token_usage_to_json_value(const TokenUsage& usage);

}  // namespace kavo::llm
