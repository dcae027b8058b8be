/*
 * Turns the events of a step stream into the message list for a model call. A build brings the
 * cached projection up to date, by appending new events where possible and by a full read
 * otherwise, then forgets and masks on views and copies, so the cached messages stay unmasked. If
 * the total passes the soft cap, a model call summarises the oldest turns, the summary is recorded
 * as an event, and the stream is read again so that projection puts it in place. The hard cap is
 * checked last, on the final list.
 */
#include "runtime/context_builder.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <type_traits>

#include "runtime/context_window.hpp"
#include "util/text/cut.hpp"

namespace kavo::runtime {
namespace {

constexpr std::size_t kMemoryValueBytes = 200;
constexpr std::size_t kSummaryPreviewBytes = 100;
constexpr float kCompactionTemperature = 0.3f;
constexpr std::uint32_t kCompactionMaxTokens = 1024;

// The history after the fresh-mode cut, forgetting and masking, each message
// still paired (by position) with the sequence of its event.
struct History {
  std::vector<llm::Message> messages;
  std::vector<std::uint64_t> sequences;
};

// The projection; `Events` is a const list (messages copied) or an owned one
// (messages moved out of the events, which the builder discards anyway).
template <typename Events>
std::vector<ProjectedMessage> project(Events& events) {
  constexpr bool kSteal = !std::is_const_v<Events>;
  // Gives an rvalue for an owned list and a const reference for a const one, so the same
  // projection code moves or copies. After an owned projection the message texts in the events are
  // spent.
  auto take = [](auto& value) -> decltype(auto) {
    if constexpr (kSteal) {
      return std::move(value);
    } else {
      return static_cast<const std::remove_reference_t<decltype(value)>&>(value);
    }
  };
  // Summary of the latest compaction starting at each sequence, and the union of
  // every compacted range as disjoint sorted intervals (events come in sequence order).
  std::map<std::uint64_t, const std::string*> summary_at;
  std::vector<events::SequenceRange> ranges;
  for (const auto& e : events) {
    if (auto* c = std::get_if<events::ContextCompacted>(&e.kind.payload())) {
      // The pointer leads into `events`, so the list must not be resized while projecting. A later
      // compaction with the same first sequence overwrites the earlier entry, which is how a newer
      // summary replaces an older one.
      summary_at[c->replaces_seq_range.first] = &c->summary;
      if (c->replaces_seq_range.first <= c->replaces_seq_range.last) {
        ranges.push_back(c->replaces_seq_range);
      }
    }
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<events::SequenceRange> merged;
  for (const auto& r : ranges) {
    // Ranges that share a sequence become one: [1,5] and [3,8] give [1,8]. Neighbours such as
    // [1,3] and [4,6] stay apart, which hides the same events. The scan below needs the result
    // sorted and disjoint.
    if (!merged.empty() && r.first <= merged.back().last) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }

  std::vector<ProjectedMessage> out;
  out.reserve(events.size());
  std::size_t next_range = 0;
  for (auto& e : events) {
    // The range index moves forward and does not go back, so events must come in ascending
    // sequence order.
    const std::uint64_t s = e.sequence;
    while (next_range < merged.size() && merged[next_range].last < s) ++next_range;
    if (next_range < merged.size() && merged[next_range].first <= s) {
      // The summary is emitted at the event whose sequence equals the start of its range; the
      // other covered events give nothing. With range [2,6], event 2 becomes the summary, 3 to 6
      // vanish and 7 is projected as usual. A summary that starts inside a wider range is emitted
      // as well.
      auto summary = summary_at.find(s);
      if (summary != summary_at.end()) {
        out.push_back({llm::Message::system("[compacted history]\n" + *summary->second), s});
      }
      continue;
    }
    auto& payload = e.kind.payload();
    if (auto* user = std::get_if<events::UserMessageReceived>(&payload)) {
      out.push_back({take(user->content), s});
    } else if (auto* llm_done = std::get_if<events::LlmCallCompleted>(&payload)) {
      // A compaction's own call produced the summary, which stands in the range's place.
      if (e.source == COMPACTION_SOURCE) continue;
      if (llm_done->response_message) {
        out.push_back({take(*llm_done->response_message), s});
      } else {
        out.push_back({llm::Message::assistant(take(llm_done->content_preview)), s});
      }
    } else if (auto* tool_done = std::get_if<events::ToolCallCompleted>(&payload)) {
      // The preview stands in when the event carries no full result.
      auto& text = tool_done->result.empty() ? tool_done->result_preview : tool_done->result;
      out.push_back({llm::Message::tool_result(take(tool_done->call_id), take(text)), s});
    }
  }
  return out;
}

std::vector<ProjectedMessage> project_owned_events(std::vector<events::Event>& events) {
  return project(events);
}

void drop_unseen(std::vector<events::Event>& events, const std::optional<util::UtcTime>& since) {
  if (since) {
    // An event stamped exactly `since` is kept.
    std::erase_if(events, [&](const events::Event& e) { return e.timestamp < *since; });
  }
}

void keep(ProjectionCache& cache, std::vector<ProjectedMessage> projected) {
  for (auto& p : projected) {
    cache.messages.push_back(std::move(p.message));
    cache.sequences.push_back(p.sequence);
  }
}

// Projects the whole stream into `cache`, which keeps nothing of before.
void rebuild(ProjectionCache& cache, std::vector<events::Event> events) {
  // The position is taken before the filter, so it names the stream's last row even if that row is
  // too old to be shown. The next incremental read starts there and compares this id.
  cache.last_sequence = events.empty() ? 0 : events.back().sequence;
  cache.last_id = events.empty() ? util::Uuid{} : events.back().id;
  drop_unseen(events, cache.since);
  cache.covered_until = 0;
  for (const auto& e : events) {
    if (auto* c = std::get_if<events::ContextCompacted>(&e.kind.payload())) {
      // Inverted ranges are ignored here as they are in the projection.
      if (c->replaces_seq_range.first <= c->replaces_seq_range.last) {
        cache.covered_until = std::max(cache.covered_until, c->replaces_seq_range.last);
      }
    }
  }
  cache.messages.clear();
  cache.sequences.clear();
  // The masked forms are keyed by position in `messages`, so they cannot outlive the list they
  // were made from.
  cache.masked.clear();
  keep(cache, project_owned_events(events));
}

// Appends to `cache` the projection of `events`, read from its last sequence on
// (that row first). False, with the cache untouched, when that row is no longer
// the cached one or the new events could change what is already projected.
bool extend(ProjectionCache& cache, std::vector<events::Event> events) {
  // The sequence alone is not enough: another event may now stand at the same number, which the id
  // reveals. An empty read means the row is gone.
  if (events.empty() || events.front().sequence != cache.last_sequence ||
      events.front().id != cache.last_id) {
    return false;
  }
  // The one row read is the one already cached, so nothing is new.
  if (events.size() == 1) return true;
  // With 20 as the last cached sequence and a range reaching 25, a new event 22 would belong to
  // the hidden part, yet appending would show it.
  if (cache.covered_until > cache.last_sequence) return false;
  // Both values are saved before the filter, so the position advances even when it removes all the
  // new events.
  const std::uint64_t last_sequence = events.back().sequence;
  const util::Uuid last_id = events.back().id;
  events.erase(events.begin());
  drop_unseen(events, cache.since);
  // A compaction can hide messages that are already cached, which appending cannot undo. This
  // check comes before the first change to `cache`, so a false result leaves it intact.
  for (const auto& e : events) {
    if (e.kind.is<events::ContextCompacted>()) return false;
  }
  keep(cache, project_owned_events(events));
  cache.last_sequence = last_sequence;
  cache.last_id = last_id;
  return true;
}

ProjectionCache empty_cache(const std::string& stream_id,
                            const std::optional<util::UtcTime>& since) {
  ProjectionCache cache;
  cache.stream_id = stream_id;
  cache.since = since;
  return cache;
}

boost::asio::awaitable<std::expected<void, events::store::StoreError>> refresh(
    const events::store::EventStorePtr& store, const std::string& stream_id,
    const std::optional<util::UtcTime>& since, ProjectionCache& cache) {
  // The cached messages depend on both the stream and the cut-off time. Resetting also sets the
  // last sequence to 0, which leads to the full read below.
  if (cache.stream_id != stream_id || cache.since != since) {
    cache = empty_cache(stream_id, since);
  }
  if (cache.last_sequence > 0) {
    auto newer = co_await store->read_stream(stream_id, cache.last_sequence);
    // A failed incremental read leaves the cache as it was, and the next build can extend it. A
    // failed full read empties it instead.
    if (!newer) co_return std::unexpected(std::move(newer.error()));
    if (extend(cache, std::move(*newer)))
      co_return std::expected<void, events::store::StoreError>{};
  }
  auto events = co_await store->read_stream(stream_id, 0);
  if (!events) {
    cache = empty_cache(stream_id, since);
    co_return std::unexpected(std::move(events.error()));
  }
  rebuild(cache, std::move(*events));
  co_return std::expected<void, events::store::StoreError>{};
}

// The masked form of the turn [start, end) of the kept messages, made once.
const std::vector<llm::Message>& masked_turn(ProjectionCache& cache, std::size_t start,
                                             std::size_t end) {
  // The key is the turn's position in the whole cached list, which stays put because extending
  // appends at the end and a rebuild clears the map.
  auto& kept = cache.masked[start];
  // A turn masked earlier may since have gained messages, such as another tool result; its end
  // then differs and the form is made again.
  if (kept.end != end || kept.messages.empty()) {
    kept.end = end;
    kept.messages.assign(cache.messages.begin() + static_cast<std::ptrdiff_t>(start),
                         cache.messages.begin() + static_cast<std::ptrdiff_t>(end));
    // Masking works in place on the copy, so the turn is renumbered from 0: [12,15) becomes [0,3).
    mask_turn(kept.messages, Turn{Turn::Kind::Assistant, 0, end - start});
  }
  return kept.messages;
}

// Forgetting and masking over the kept projection, as forget_old_turns and
// apply_context_window would give them, with each masked turn made only once.
History history_of(ProjectionCache& cache, const ContextConfig& config) {
  const std::span<const llm::Message> all(cache.messages);
  const std::size_t cut =
      config.forget_after_turns ? forget_cut(all, *config.forget_after_turns) : 0;
  const auto kept = all.subspan(cut);
  const auto masked = turns_to_mask(kept, config.observation_window);
  History h;
  h.messages.reserve(kept.size());
  // The sequences are not touched by masking, so the pairing holds as long as a masked turn has as
  // many messages as the original.
  h.sequences.assign(cache.sequences.begin() + static_cast<std::ptrdiff_t>(cut),
                     cache.sequences.end());
  std::size_t i = 0;
  // Each pass copies the messages between two masked turns, then the masked form. With 10 messages
  // and masked turns [2,4) and [6,8), it copies 0-1, masks 2-3, copies 4-5 and masks 6-7; the
  // insert after the loop adds 8-9. The turns must be ascending and must not overlap.
  for (const Turn& turn : masked) {
    h.messages.insert(h.messages.end(), kept.begin() + static_cast<std::ptrdiff_t>(i),
                      kept.begin() + static_cast<std::ptrdiff_t>(turn.start));
    // Turn positions count from the forgetting cut, while the cache counts from its first message:
    // with a cut of 5, turn [2,4) is looked up as [7,9).
    const auto& replaced = masked_turn(cache, cut + turn.start, cut + turn.end);
    h.messages.insert(h.messages.end(), replaced.begin(), replaced.end());
    i = turn.end;
  }
  h.messages.insert(h.messages.end(), kept.begin() + static_cast<std::ptrdiff_t>(i), kept.end());
  return h;
}

std::vector<llm::Message> joined(const std::vector<llm::Message>& prefix,
                                 std::vector<llm::Message> history) {
  std::vector<llm::Message> out;
  out.reserve(prefix.size() + history.size());
  // The prefix is copied because a compaction joins it a second time; the history is moved.
  out.insert(out.end(), prefix.begin(), prefix.end());
  std::move(history.begin(), history.end(), std::back_inserter(out));
  return out;
}

// The end (exclusive) of the span a compaction replaces, or 0 when the history
// has no more assistant turns than the tail keeps.
std::size_t compaction_span_end(const std::vector<llm::Message>& history,
                                std::size_t min_tail_turns) {
  const auto turns = group_turns(history);
  std::size_t assistant_turns = 0;
  for (const auto& t : turns) assistant_turns += t.kind == Turn::Kind::Assistant ? 1 : 0;
  if (assistant_turns <= min_tail_turns) return 0;
  const std::size_t replaced = assistant_turns - min_tail_turns;
  std::size_t counted = 0;
  std::size_t end = 0;
  for (const auto& t : turns) {
    end = t.end;
    // With 6 assistant turns and a tail of 4, the span ends with the second assistant turn. Other
    // turns before that point fall into the span too, since `end` advances over each turn passed.
    if (t.kind == Turn::Kind::Assistant && ++counted == replaced) break;
  }
  return end;
}

}  // namespace

std::string ContextError::message() const {
  if (kind_ == Kind::Store) return "event store error: " + store_text_;
  return "context exceeds hard cap: " + std::to_string(chars_) + " chars > " +
         std::to_string(cap_) + " hard cap";
}

std::vector<ProjectedMessage> project_events(const std::vector<events::Event>& events) {
  return project(events);
}

std::vector<llm::Message> ContextBuilder::build_messages(const std::vector<events::Event>& events) {
  auto projected = project_events(events);
  std::vector<llm::Message> out;
  out.reserve(projected.size());
  for (auto& p : projected) out.push_back(std::move(p.message));
  return out;
}

std::string render_transcript(const std::vector<llm::Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (auto* s = m.get_if<llm::Message::System>()) {
      out += s->text + "\n";
    } else if (auto* u = m.get_if<llm::Message::User>()) {
      out += "User: " + u->text + "\n";
    } else if (auto* a = m.get_if<llm::Message::Assistant>()) {
      // An assistant message without content adds no line to the transcript.
      if (a->content) out += "Assistant: " + *a->content + "\n";
    } else if (auto* t = m.get_if<llm::Message::ToolResult>()) {
      out += "Tool result: " + t->content + "\n";
    }
  }
  return out;
}

boost::asio::awaitable<void> ContextBuilder::publish_compaction_event(
    events::EventKind kind, util::Uuid compaction_id) const {
  auto event = events::Event::create(stream_id, std::move(kind), std::string(COMPACTION_SOURCE))
                   .with_correlation(compaction_id);
  // With `writes` set the bus is handed on; without it the bus is used directly and must not be
  // null. Neither path reports a failure to the caller, so `build` asks `refused_call` before it
  // goes on to the model.
  if (writes) {
    (void)co_await writes->publish(bus, std::move(event));
    co_return;
  }
  auto published = co_await bus->publish(std::move(event));
  (void)published;  // compaction events are best effort
}

boost::asio::awaitable<ContextResult> ContextBuilder::build() const {
  std::vector<llm::Message> prefix;
  prefix.push_back(llm::Message::system(system_prompt));
  if (!user_message.empty()) prefix.push_back(llm::Message::user(user_message));
  if (memory) {
    // Memory is read anew on each build and is not part of the cache. Values are cut to 200 bytes
    // at a character boundary; keys are shown whole.
    auto lines = co_await memory();
    if (!lines.empty()) {
      std::string text = "[memory]\n";
      for (const auto& [key, value] : lines) {
        text += key + ": ";
        text += util::cut_at_char_boundary(value, kMemoryValueBytes);
        text += "\n";
      }
      prefix.push_back(llm::Message::system(std::move(text)));
    }
  }

  // `build` is const but changes the cache through its shared pointer, so copies of a builder
  // share one cache unless given their own.
  if (auto read = co_await refresh(store, stream_id, since, *cache); !read) {
    co_return std::unexpected(ContextError::store(std::move(read.error())));
  }
  History history = history_of(*cache, config);
  std::vector<llm::Message> messages = joined(prefix, std::move(history.messages));
  std::size_t size = count_context_chars(messages);

  // The history is the part of `messages` after the prefix.
  const auto history_begin = messages.begin() + static_cast<std::ptrdiff_t>(prefix.size());
  // The size compared here includes the prefix, though only history can be compacted. The
  // conditions come first so that the history is copied for grouping just when a compaction is
  // possible.
  const std::size_t span_end =
      size > config.soft_cap_chars && provider && bus && !events::refused_call(writes)
          ? compaction_span_end({history_begin, messages.end()}, config.min_tail_turns)
          : 0;
  if (span_end > 0) {
    std::vector<llm::Message> span(history_begin,
                                   history_begin + static_cast<std::ptrdiff_t>(span_end));
    // Both ends are inclusive and come from the events behind the first and last message of the
    // span. If the span opens with an earlier summary, that message carries the old range's first
    // sequence, so the new range starts at the same number and its summary takes over.
    const events::SequenceRange range{history.sequences.front(), history.sequences[span_end - 1]};
    const std::size_t span_size = count_context_chars(span);
    const util::Uuid compaction_id = util::Uuid::new_v4();

    llm::ChatRequest request;
    request.messages = {llm::Message::system(std::string(COMPACTION_PROMPT)),
                        llm::Message::user(render_transcript(span))};
    request.temperature = kCompactionTemperature;
    request.max_tokens = kCompactionMaxTokens;
    co_await publish_compaction_event(
        events::LlmCallStarted{0, 2, count_context_chars(request.messages)}, compaction_id);
    // Out of time for its writes on that record, the run calls no model: the
    // compaction ends as a failed call's does, and the step with it.
    std::optional<llm::ChatResult> reply;
    if (!events::refused_call(writes)) reply = co_await provider->chat(request);
    // Without an answer the uncompacted messages stay in place and go on to the hard cap check.
    if (reply && *reply) {
      const auto& answered = **reply;
      const auto* assistant = answered.message.get_if<llm::Message::Assistant>();
      std::string summary = assistant && assistant->content ? *assistant->content : std::string();
      co_await publish_compaction_event(
          events::LlmCallCompleted{
              answered.message, false, answered.usage,
              std::string(util::cut_at_char_boundary(summary, kSummaryPreviewBytes))},
          compaction_id);
      // Signed, because a summary can be longer than its span: a span of 300 and a summary of 450
      // give -150. It is computed before the summary is moved into the event.
      const auto saved =
          static_cast<std::int64_t>(span_size) - static_cast<std::int64_t>(summary.size());
      co_await publish_compaction_event(events::ContextCompacted{range, std::move(summary), saved},
                                        compaction_id);
      // The new ContextCompacted event makes the incremental path decline, so the whole stream is
      // projected again with the summary in it. If the event was not stored, the history is
      // projected without it.
      if (auto reread = co_await refresh(store, stream_id, since, *cache); !reread) {
        co_return std::unexpected(ContextError::store(std::move(reread.error())));
      }
      messages = joined(prefix, std::move(history_of(*cache, config).messages));
    }
  }

  // Measured again because a compaction may have changed the list. A size equal to the cap passes.
  size = count_context_chars(messages);
  if (size > config.hard_cap_chars) {
    co_return std::unexpected(ContextError::hard_cap_exceeded(size, config.hard_cap_chars));
  }
  co_return BuiltContext{std::move(messages), size};
}

}  // namespace kavo::runtime
