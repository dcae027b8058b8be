/*
 * Shrinks a message list in two independent ways: cutting whole turns off the front, and replacing
 * the tool results of older turns with one-line placeholders. Both count assistant messages from
 * the back, so a tool result shares the fate of the assistant message it directly follows. Masking
 * first picks turns by position and then rewrites messages in place without adding or removing
 * any, which keeps the positions valid from one turn to the next. Sizes throughout are bytes, not
 * characters.
 */
#include "runtime/context_window.hpp"

#include <map>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "llm/tool_arguments.hpp"
#include "util/text/cut.hpp"

namespace kavo::runtime {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …
constexpr std::string_view kArrow = "\xE2\x86\x92";     // →
constexpr std::size_t kMaskedAssistantBytes = 200;
constexpr std::size_t kSummaryBytes = 60;

bool is_assistant(const llm::Message& m) {
  return m.get_if<llm::Message::Assistant>() != nullptr;
}
bool is_tool_result(const llm::Message& m) {
  return m.get_if<llm::Message::ToolResult>() != nullptr;
}

// Turns of messages[from, size), with positions relative to the whole list.
std::vector<Turn> group_from(std::span<const llm::Message> messages, std::size_t from) {
  std::vector<Turn> turns;
  std::size_t a = from;
  while (a < messages.size()) {
    // A tool result with no assistant message leading into it, such as one right after a user
    // message, also lands here and is therefore never masked.
    if (!is_assistant(messages[a])) {
      turns.push_back({Turn::Kind::Single, a, a + 1});
      ++a;
      continue;
    }
    // For assistant, tool, tool, user from position 0 the scan stops at 3, giving the turn [0, 3)
    // and then the single [3, 4).
    std::size_t end = a + 1;
    while (end < messages.size() && is_tool_result(messages[end])) ++end;
    turns.push_back({Turn::Kind::Assistant, a, end});
    a = end;
  }
  return turns;
}

std::size_t count_assistant_turns(const std::vector<Turn>& turns) {
  std::size_t n = 0;
  for (const auto& t : turns) n += t.kind == Turn::Kind::Assistant ? 1 : 0;
  return n;
}

// The member of the arguments shown for a tool, by tool name; empty for tools
// whose first string member (by name) is shown instead.
std::string_view key_argument_of(std::string_view tool) {
  static const std::map<std::string_view, std::string_view> kKeys = {
      {"read_file", "path"},
      {"write_file", "path"},
      {"web_search", "query"},
      {"web_scrape", "url"},
      {"read_memory", "key"},
      {"write_memory", "key"},
      {"execute_shell_command", "command"},
  };
  auto it = kKeys.find(tool);
  return it == kKeys.end() ? std::string_view{} : it->second;
}

std::optional<std::string> argument_summary(std::string_view tool, std::string_view arguments) {
  auto parsed = llm::parse_tool_arguments(arguments);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::string_view key = key_argument_of(tool);
  if (!key.empty()) {
    auto it = parsed->find(key);
    // A listed tool whose key member is missing or not a string gets no summary at all; the search
    // through the other members below is only for unlisted tools.
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    return summarize_argument(it->get_ref<const std::string&>());
  }
  // nlohmann keeps object members sorted by name, byte by byte.
  for (const auto& [name, value] : parsed->items()) {
    if (value.is_string()) return summarize_argument(value.get_ref<const std::string&>());
  }
  return std::nullopt;
}

std::string placeholder(std::string_view tool, std::string_view arguments,
                        const std::string& content) {
  // Status and size are read from the text about to be replaced, so masking needs the original
  // content: a second pass would report the placeholder's own size and, as "[masked: " is no error
  // prefix, "ok".
  const std::string status = has_error_prefix(content) ? "error" : "ok";
  const std::string size = std::to_string(content.size());
  auto summary = argument_summary(tool, arguments);
  // A 1200-byte read_file result for a.txt becomes [masked: read_file("a.txt") → ok, 1200 chars];
  // without a summary the parentheses are left out.
  std::string out = "[masked: ";
  out += tool;
  if (summary && !summary->empty()) {
    out += "(\"";
    out += *summary;
    out += "\")";
  }
  out += " ";
  out += kArrow;
  out += " " + status + ", " + size + " chars]";
  return out;
}

}  // namespace

void mask_turn(std::vector<llm::Message>& messages, const Turn& turn) {
  // The turn must be of kind Assistant with bounds that fit this list, since std::get throws when
  // a message holds another alternative.
  auto& assistant = std::get<llm::Message::Assistant>(messages[turn.start].value);
  std::map<std::string_view, const llm::ToolCallInfo*> calls;
  for (const auto& call : assistant.tool_calls) calls[call.id] = &call;  // later id wins
  for (std::size_t i = turn.start + 1; i < turn.end; ++i) {
    auto& result = std::get<llm::Message::ToolResult>(messages[i].value);
    auto it = calls.find(result.tool_call_id);
    // A result whose id matches no call is still masked: "{}" holds no string member, so it reads
    // [masked: unknown → ok, N chars].
    std::string_view tool = it == calls.end() ? "unknown" : std::string_view(it->second->name);
    std::string_view args = it == calls.end() ? "{}" : std::string_view(it->second->arguments);
    result.content = placeholder(tool, args, result.content);
  }
  // Text of exactly 200 bytes stays whole. Longer text keeps at most 200 and the three-byte
  // ellipsis comes on top, so the result can reach 203.
  if (assistant.content && assistant.content->size() > kMaskedAssistantBytes) {
    std::string cut(util::cut_at_char_boundary(*assistant.content, kMaskedAssistantBytes));
    cut += kEllipsis;
    assistant.content = std::move(cut);
  }
}

bool has_error_prefix(std::string_view observation) {
  for (auto prefix : OBSERVATION_ERROR_PREFIXES) {
    if (observation.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<Turn> group_turns(const std::vector<llm::Message>& messages) {
  return group_from(messages, 0);
}

// Each assistant message opens one assistant turn, so the turn forgetting cuts
// after is the (n + 1)-th assistant from the back: found without walking the
// part that goes, which for a long kept history is most of it.
std::size_t forget_cut(std::span<const llm::Message> messages, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t a = messages.size(); a-- > 0;) {
    // Only assistant messages advance the count. With user, assistant, tool, assistant and n = 1,
    // position 3 is the one kept, position 1 is the second seen, and the cut moves past its tool
    // result to 3.
    if (!is_assistant(messages[a]) || ++seen <= n) continue;
    std::size_t cut = a + 1;
    while (cut < messages.size() && is_tool_result(messages[cut])) ++cut;
    return cut;
  }
  // With n or fewer assistant messages nothing is dropped, not even the messages before the first
  // of them.
  return 0;
}

std::vector<llm::Message> forget_old_turns(std::vector<llm::Message> messages, std::size_t n) {
  const std::size_t cut = forget_cut(messages, n);
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(cut));
  return messages;
}

std::vector<Turn> turns_to_mask(std::span<const llm::Message> messages, std::size_t window) {
  std::size_t lead = 0;
  while (lead < messages.size() && !is_assistant(messages[lead]) &&
         !is_tool_result(messages[lead])) {
    ++lead;
  }
  if (lead == messages.size()) return {};
  const auto turns = group_from(messages, lead);
  const std::size_t total = count_assistant_turns(turns);
  // This must come before the subtraction, which is unsigned and would wrap if the window were
  // larger than the total. With 5 assistant turns and a window of 2, the first 3 are masked.
  if (window >= total) return {};
  std::size_t to_mask = total - window;
  std::vector<Turn> masked;
  for (const auto& turn : turns) {
    if (to_mask == 0) break;
    if (turn.kind != Turn::Kind::Assistant) continue;
    --to_mask;
    masked.push_back(turn);
  }
  return masked;
}

std::vector<llm::Message> apply_context_window(std::vector<llm::Message> messages,
                                               std::size_t window) {
  for (const auto& turn : turns_to_mask(messages, window)) mask_turn(messages, turn);
  return messages;
}

std::size_t count_message_chars(const llm::Message& message) {
  // std::visit needs an overload for each alternative, so a new kind of message does not compile
  // here until its size is defined.
  struct Visitor {
    std::size_t operator()(const llm::Message::System& m) const { return m.text.size(); }
    std::size_t operator()(const llm::Message::User& m) const { return m.text.size(); }
    std::size_t operator()(const llm::Message::ToolResult& m) const { return m.content.size(); }
    std::size_t operator()(const llm::Message::Assistant& m) const {
      return m.content ? m.content->size() : 0;
    }
    std::size_t operator()(const llm::Message::UserMultimodal& m) const {
      std::size_t n = 0;
      for (const auto& part : m.parts) {
        if (auto* text = std::get_if<llm::ContentPart::Text>(&part.value)) n += text->text.size();
      }
      return n;
    }
  };
  return std::visit(Visitor{}, message.value);
}

std::size_t count_context_chars(const std::vector<llm::Message>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages) n += count_message_chars(m);
  return n;
}

std::string summarize_argument(std::string_view text) {
  if (text.size() <= kSummaryBytes) return std::string(text);
  std::string out(util::cut_at_char_boundary(text, kSummaryBytes - 1));
  out += kEllipsis;
  return out;
}

}  // namespace kavo::runtime
