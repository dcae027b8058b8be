// Intention: what one tool call means to the orchestrator, a small closed set of
// kinds that its rules judge, with the JSON text recorded in IntentionEmitted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kavo::engine::tools {

struct ExecuteShellCommand {
  std::string command;
  std::optional<std::uint64_t> timeout_secs;
  friend bool operator==(const ExecuteShellCommand&, const ExecuteShellCommand&) = default;
};

struct WriteFile {
  std::string path;
  std::string content;
  friend bool operator==(const WriteFile&, const WriteFile&) = default;
};

struct ReadFile {
  std::string path;
  friend bool operator==(const ReadFile&, const ReadFile&) = default;
};

struct WebSearch {
  std::string query;
  friend bool operator==(const WebSearch&, const WebSearch&) = default;
};

struct WebScrape {
  std::string url;
  friend bool operator==(const WebScrape&, const WebScrape&) = default;
};

struct WriteMemory {
  std::string key;
  std::string content;
  friend bool operator==(const WriteMemory&, const WriteMemory&) = default;
};

struct SpawnSubAgent {
  std::string name;
  std::string task;
  friend bool operator==(const SpawnSubAgent&, const SpawnSubAgent&) = default;
};

// Any tool whose call is not one of the kinds above; `arguments` is the call's
// JSON text as given, unparsed.
struct CallCustomTool {
  std::string tool_name;
  std::string arguments;
  friend bool operator==(const CallCustomTool&, const CallCustomTool&) = default;
};

// The alternatives in their fixed order; the index is the kind number.
using IntentionKind = std::variant<ExecuteShellCommand, WriteFile, ReadFile, WebSearch, WebScrape,
                                   WriteMemory, SpawnSubAgent, CallCustomTool>;

class Intention {
 public:
  Intention() = default;
  template <typename K>
    requires std::is_constructible_v<IntentionKind, K&&>
  Intention(K&& kind) : kind_(std::forward<K>(kind)) {}

  const IntentionKind& kind() const { return kind_; }
  template <typename K>
  const K* get_if() const {
    return std::get_if<K>(&kind_);
  }

  // The kind name as written in the JSON form, e.g. "ExecuteShellCommand".
  std::string_view type_name() const;
  // The snake_case tag of IntentionEmitted and IntentionEvaluated, e.g. "execute_shell_command".
  std::string_view kind_tag() const;

  friend bool operator==(const Intention&, const Intention&) = default;

 private:
  IntentionKind kind_;
};

// One compact JSON object {"type":<kind name>,"data":{<fields in order>}};
// an absent timeout is written as null.
[[nodiscard]] std::string serialize(const Intention& intention);

}  // namespace kavo::engine::tools
