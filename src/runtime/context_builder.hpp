// Rebuilding, before every model call, the conversation of one agent step from
// its step stream in the event log: a fixed prefix (system prompt, task, run
// memory) followed by the history projected from the stream's events, bounded
// by forgetting, observation masking, one optional LLM-written compaction of
// the oldest turns (recorded as ContextCompacted) and a hard cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/runtime_config.hpp"
#include "events/bus.hpp"
#include "events/event.hpp"
#include "events/run_writes.hpp"
#include "events/store/event_store.hpp"
#include "llm/message.hpp"
#include "llm/provider.hpp"
#include "util/id/uuid.hpp"
#include "util/time/time.hpp"

namespace kavo::runtime {

struct ContextConfig {
  std::size_t observation_window = 10;
  std::size_t soft_cap_chars = 400000;
  std::size_t hard_cap_chars = 600000;
  std::size_t min_tail_turns = 4;
  std::optional<std::size_t> forget_after_turns;

  static ContextConfig from(const config::ContextWindowConfig& c) {
    return {c.observation_window, c.soft_cap_chars, c.hard_cap_chars, c.min_tail_turns,
            c.forget_after_turns};
  }
  friend bool operator==(const ContextConfig&, const ContextConfig&) = default;
};

class ContextError {
 public:
  enum class Kind { Store, HardCapExceeded };

  static ContextError store(events::store::StoreError error) {
    return ContextError(Kind::Store, std::move(error).message(), 0, 0);
  }
  static ContextError hard_cap_exceeded(std::size_t chars, std::size_t hard_cap) {
    return ContextError(Kind::HardCapExceeded, {}, chars, hard_cap);
  }

  Kind kind() const { return kind_; }
  // "event store error: {}" or "context exceeds hard cap: {} chars > {} hard cap".
  [[nodiscard]] std::string message() const;

 private:
  ContextError(Kind kind, std::string store_text, std::size_t chars, std::size_t cap)
      : kind_(kind), store_text_(std::move(store_text)), chars_(chars), cap_(cap) {}

  Kind kind_;
  std::string store_text_;
  std::size_t chars_;
  std::size_t cap_;
};

struct BuiltContext {
  std::vector<llm::Message> messages;
  std::size_t size = 0;  // count_context_chars of `messages`
};

using ContextResult = std::expected<BuiltContext, ContextError>;

// One memory line as shown to the model: key and value.
using MemoryLine = std::pair<std::string, std::string>;
// Reads the run's memory entries (under the memory's read lock) in its own order.
using MemoryReader = std::function<boost::asio::awaitable<std::vector<MemoryLine>>()>;

// What a compaction asks the model to write, word for word.
inline constexpr std::string_view COMPACTION_PROMPT =
    "You are compressing a sequence of masked observations from an autonomous agent's history. "
    "Each entry shows what tool was called and whether it succeeded. Produce a single paragraph "
    "summarizing: (a) what the agent accomplished in this span, (b) any errors or dead ends, "
    "(c) any decisions the agent committed to. Do NOT preserve individual tool call details "
    "\xE2\x80\x94 the summary replaces them entirely.";

inline constexpr std::string_view COMPACTION_SOURCE = "compaction";

struct ProjectedMessage {
  llm::Message message;
  std::uint64_t sequence = 0;  // of the event it came from
};

// The history a builder projected from its stream up to the last sequence it
// read, so that the next build reads and decodes only the events appended
// since. The log only grows and its chain shows tampering, so the cached part
// stays what a full rebuild would project, unless the stream's head moved back
// (the last cached row is gone or is another event) or a compaction arrives:
// either drops the cache for a full rebuild.
struct ProjectionCache {
  std::string stream_id;
  std::optional<util::UtcTime> since;
  std::uint64_t last_sequence = 0;  // 0: nothing cached
  util::Uuid last_id;               // of the event at last_sequence
  // The highest sequence a cached compaction range reaches: a newer event up to
  // it would be hidden by that range, which only a full projection shows.
  std::uint64_t covered_until = 0;
  // The projection after the fresh-mode cut: each message with its event's sequence.
  std::vector<llm::Message> messages;
  std::vector<std::uint64_t> sequences;
  // Masked forms of assistant turns, by the position of the turn's first
  // message; kept while the turn ends where it did (`end`).
  struct MaskedTurn {
    std::size_t end = 0;
    std::vector<llm::Message> messages;
  };
  std::unordered_map<std::size_t, MaskedTurn> masked;
};

// Made once per agent step; what it keeps between builds is only the cache of
// what it already projected from the store (builds of one builder are sequential).
struct ContextBuilder {
  ContextConfig config;
  std::string stream_id;
  std::string system_prompt;
  std::string user_message;  // left out of the context when empty
  events::store::EventStorePtr store;
  MemoryReader memory;                         // none: no memory message
  std::shared_ptr<llm::LlmProvider> provider;  // no compaction without both
  events::EventBusPtr bus;
  std::optional<util::UtcTime> since;  // fresh mode: events older than this are unseen
  std::shared_ptr<ProjectionCache> cache = std::make_shared<ProjectionCache>();
  // The step's run's writes: a compaction's records go through them, and a
  // run that acts no more compacts nothing (it would call the model).
  events::RunWritesPtr writes = nullptr;

  [[nodiscard]] boost::asio::awaitable<ContextResult> build() const;

  // The history messages a list of step-stream events projects to.
  [[nodiscard]] static std::vector<llm::Message> build_messages(
      const std::vector<events::Event>& events);

  // Publishes one event on the step stream with source "compaction" and the
  // compaction id as correlation id, through `writes` when given; without
  // them a failure is dropped.
  boost::asio::awaitable<void> publish_compaction_event(events::EventKind kind,
                                                        util::Uuid compaction_id) const;
};

// Events in stream order to history messages (compacted ranges become one summary).
[[nodiscard]] std::vector<ProjectedMessage> project_events(
    const std::vector<events::Event>& events);

// The transcript a compaction summarises: one line per message.
[[nodiscard]] std::string render_transcript(const std::vector<llm::Message>& messages);

}  // namespace kavo::runtime
