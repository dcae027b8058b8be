// Keeping the conversation a model sees small without losing its trajectory:
// turn grouping, forgetting of old turns, and observation masking (old tool
// results replaced by one-line placeholders naming the tool, its main argument,
// its status and its size). Pure functions over message lists; none can fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "llm/message.hpp"

namespace kavo::runtime {

// One unit of conversation by positions in a message list: an assistant message
// with the tool results that directly follow it ([start, end)), or any other
// message on its own (end == start + 1).
struct Turn {
  enum class Kind { Assistant, Single };
  Kind kind = Kind::Single;
  std::size_t start = 0;
  std::size_t end = 0;

  friend bool operator==(const Turn&, const Turn&) = default;
};

// Texts handed to the model for a failed or refused tool call begin with one of
// these; masking calls such a result "error".
inline constexpr std::string_view OBSERVATION_ERROR_PREFIXES[] = {
    "[tool error]", "[denied", "[rejected", "[requires approval"};

[[nodiscard]] bool has_error_prefix(std::string_view observation);

// Covers every message exactly once, in order.
[[nodiscard]] std::vector<Turn> group_turns(const std::vector<llm::Message>& messages);

// The messages after dropping every turn older than the last `n` assistant turns.
// Both take the list by value: a caller that moves it in pays for no copy.
[[nodiscard]] std::vector<llm::Message> forget_old_turns(std::vector<llm::Message> messages,
                                                         std::size_t n);

// The list in which all but the last `window` assistant turns are masked.
[[nodiscard]] std::vector<llm::Message> apply_context_window(std::vector<llm::Message> messages,
                                                             std::size_t window);

// Byte length of the message texts (tool calls and images count nothing).
[[nodiscard]] std::size_t count_context_chars(const std::vector<llm::Message>& messages);
[[nodiscard]] std::size_t count_message_chars(const llm::Message& message);

// At most 60 bytes: longer text becomes its first 59 (at a character boundary) and "…".
[[nodiscard]] std::string summarize_argument(std::string_view text);

}  // namespace kavo::runtime
