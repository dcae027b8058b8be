// Keeping the conversation a model sees small without losing its trajectory:
// turn grouping, forgetting of old turns, and observation masking (old tool
// results replaced by one-line placeholders naming the tool, its main argument,
// its status and its size). Pure functions over message lists; none can fail.
#pragma once

#include <cstddef>
#include <span>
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

// How many messages from the front forget_old_turns drops.
[[nodiscard]] std::size_t forget_cut(std::span<const llm::Message> messages, std::size_t n);

// The list in which all but the last `window` assistant turns are masked.
[[nodiscard]] std::vector<llm::Message> apply_context_window(std::vector<llm::Message> messages,
                                                             std::size_t window);

// The assistant turns apply_context_window masks, in order. A masked turn's
// text depends on its own messages alone, so callers that keep a list which
// only grows can keep the masked form of a turn that keeps its bounds.
[[nodiscard]] std::vector<Turn> turns_to_mask(std::span<const llm::Message> messages,
                                              std::size_t window);

// Masks one assistant turn of `messages` in place: the assistant keeps its tool
// calls, its long text is shortened, and each tool result becomes a placeholder.
void mask_turn(std::vector<llm::Message>& messages, const Turn& turn);

// Byte length of the message texts (tool calls and images count nothing).
[[nodiscard]] std::size_t count_context_chars(const std::vector<llm::Message>& messages);
[[nodiscard]] std::size_t count_message_chars(const llm::Message& message);

// At most 60 bytes: longer text becomes its first 59 (at a character boundary) and "…".
[[nodiscard]] std::string summarize_argument(std::string_view text);

}  // namespace kavo::runtime
