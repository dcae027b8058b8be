/*
 * Checks how the events of one stream become the message list for the model: a fixed prefix, then
 * the projected events, with older turns compacted, masked or forgotten. Most tests append events
 * to the fixture's store, run a ContextBuilder and compare messages and size; the compaction tests
 * also look at the requests the provider got and the events added to the stream. project_events is
 * tested by itself on events with sequences set by hand. The long run at the end compares builders
 * that live through many turns with new ones over the same stream.
 */
#include "runtime/context_builder.hpp"

#include <gtest/gtest.h>

#include "runtime/context_window.hpp"
#include "runtime/runtime_fixture.hpp"
#include "util/sqlite/sqlite.hpp"

namespace kavo::runtime {
namespace {

using llm::Message;
using testing::StoreBusFixture;

const std::string kStream = "pipeline-p-1:step:s1";

class ContextBuilderTest : public StoreBusFixture {
 public:
  // The prefix "sys" and "task" counts 7 bytes towards the size, which the cap tests rely on.
  // Tests that need memory lines, a start time or another user message set them on the returned
  // builder.
  ContextBuilder builder(ContextConfig config = {}) {
    return ContextBuilder{config, kStream, "sys", "task", store_, {}, provider_, bus_, {}};
  }

  // One model reply with one tool call and its result: two events.
  void append_turn(const std::string& n, std::string result = "") {
    // For n = "1" this gives the text a1, the call c1 and the result r1. An empty result argument
    // means the default, so this helper cannot append an empty tool result.
    Message reply = Message::assistant("a" + n, {{"c" + n, "t", "{}"}});
    append(kStream, events::LlmCallCompleted{reply, true, llm::TokenUsage{}, "a" + n});
    append(kStream, events::ToolCallCompleted{"c" + n, result.empty() ? "r" + n : result, "p",
                                              false, 0, false});
  }

  ContextResult build(const ContextBuilder& b) { return run(b.build()); }
};

// Gives the messages that append_turn's events project to when nothing is masked. Both ends are
// included: (3, 6) gives 4 turns, 8 messages.
std::vector<Message> turn_messages(int from, int to) {
  std::vector<Message> out;
  for (int i = from; i <= to; ++i) {
    std::string n = std::to_string(i);
    out.push_back(Message::assistant("a" + n, {{"c" + n, "t", "{}"}}));
    out.push_back(Message::tool_result("c" + n, "r" + n));
  }
  return out;
}

TEST_F(ContextBuilderTest, PrefixFormsOnAnEmptyStream) {
  // 199 + 2 + 99 = 300 bytes, with the two-byte character on bytes 200 and 201. A plain cut at 200
  // would split it, so the expected line stops after 199 bytes, without an ellipsis.
  const std::string value300 = std::string(199, 'v') + "\xC3\xA9" + std::string(99, 'w');
  struct Case {
    std::string name;
    std::string user;
    std::vector<MemoryLine> memory;
    std::vector<Message> expected;
  };
  const Case cases[] = {
      {"system and user", "task", {}, {Message::system("sys"), Message::user("task")}},
      {"empty user message left out", "", {}, {Message::system("sys")}},
      {"memory cut at 200 bytes on a character boundary",
       "task",
       {{"k", value300}, {"b", "2"}},
       {Message::system("sys"), Message::user("task"),
        Message::system("[memory]\nk: " + std::string(199, 'v') + "\nb: 2\n")}},
  };
  for (const auto& c : cases) {
    auto b = builder();
    b.user_message = c.user;
    auto lines = c.memory;
    if (!lines.empty()) {
      // The coroutine reads lines through the lambda object, so b must stay alive until the build
      // has finished.
      b.memory = [lines]() -> boost::asio::awaitable<std::vector<MemoryLine>> { co_return lines; };
    }
    auto built = build(b);
    ASSERT_TRUE(built.has_value()) << c.name;
    EXPECT_EQ(built->messages, c.expected) << c.name;
    EXPECT_EQ(built->size, count_context_chars(c.expected)) << c.name;
  }
}

TEST_F(ContextBuilderTest, FreshModeSeesOnlyEventsFromTheStepStart) {
  // Overwrites the timestamp with a chosen second, so that the start bound can be tested exactly.
  auto at = [&](std::int64_t seconds, events::EventKind kind) {
    auto e = events::Event::create(kStream, std::move(kind), "engine");
    e.timestamp = {seconds, 0};
    ASSERT_TRUE(run(store_->append(e)).has_value());
  };
  at(100, events::UserMessageReceived{Message::user("old"), "c"});
  at(200, events::UserMessageReceived{Message::user("at start"), "c"});
  at(300, events::UserMessageReceived{Message::user("new"), "c"});
  auto b = builder();
  // The bound is inclusive: the event at 200 is kept and the one at 100 is dropped. The prefix
  // does not depend on it.
  b.since = util::UtcTime{200, 0};
  auto built = build(b);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->messages,
            (std::vector<Message>{Message::system("sys"), Message::user("task"),
                                  Message::user("at start"), Message::user("new")}));
}

// No store numbers these events, so the sequence is set here. The source matters too: a reply from
// "compaction" is projected to nothing.
events::Event at_seq(std::uint64_t seq, events::EventKind kind, std::string source = "engine") {
  auto e = events::Event::create("s", std::move(kind), std::move(source));
  e.sequence = seq;
  return e;
}

TEST(ProjectEvents, FallbacksRangesAndCompactionReplies) {
  const events::ToolCallCompleted done{"c1", "", "preview", false, 0, false};
  struct Case {
    std::string name;
    std::vector<events::Event> events;
    std::vector<ProjectedMessage> expected;
  };
  // A compaction range includes both its ends, and its summary takes the sequence of its start.
  // Nested: {1, 2} and {1, 3} start together, so only the later "second" is shown, at 1, and u4 at
  // 4 is left over. Overlapping: 3 to 4 and 4 to 5 hide all three user messages, and the summaries
  // stand at 3 and 4.
  const Case cases[] = {
      {"reply without message falls back to its preview",
       {at_seq(1, events::LlmCallCompleted{std::nullopt, false, std::nullopt, "said"}),
        at_seq(2, events::LlmCallCompleted{std::nullopt, false, std::nullopt, std::nullopt})},
       {{Message::assistant("said"), 1}, {Message::assistant(std::nullopt), 2}}},
      {"empty result falls back to its preview",
       {at_seq(4, done)},
       {{Message::tool_result("c1", "preview"), 4}}},
      {"other kinds give nothing; a compaction's own reply is not a turn",
       {at_seq(1, events::LlmCallStarted{1, 2, 3}),
        at_seq(2, events::LlmCallCompleted{Message::assistant("summary"), false, {}, "summary"},
               "compaction"),
        at_seq(3, events::WorkflowNodeStarted{"s1", "x"})},
       {}},
      {"nested ranges show the latest summary at their common start",
       {at_seq(1, events::UserMessageReceived{Message::user("u1"), "c"}),
        at_seq(2, events::UserMessageReceived{Message::user("u2"), "c"}),
        at_seq(3, events::UserMessageReceived{Message::user("u3"), "c"}),
        at_seq(4, events::UserMessageReceived{Message::user("u4"), "c"}),
        at_seq(5, events::ContextCompacted{{1, 2}, "first", 0}),
        at_seq(6, events::ContextCompacted{{1, 3}, "second", 0})},
       {{Message::system("[compacted history]\nsecond"), 1}, {Message::user("u4"), 4}}},
      {"overlapping ranges each show their summary at their own start",
       {at_seq(3, events::UserMessageReceived{Message::user("u3"), "c"}),
        at_seq(4, events::UserMessageReceived{Message::user("u4"), "c"}),
        at_seq(5, events::UserMessageReceived{Message::user("u5"), "c"}),
        at_seq(6, events::ContextCompacted{{3, 4}, "outer", 0}),
        at_seq(7, events::ContextCompacted{{4, 5}, "inner", 0})},
       {{Message::system("[compacted history]\nouter"), 3},
        {Message::system("[compacted history]\ninner"), 4}}},
  };
  for (const auto& c : cases) {
    auto got = project_events(c.events);
    // The sizes must match before the loop, which indexes both lists with the same i.
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].message, c.expected[i].message) << c.name << " #" << i;
      EXPECT_EQ(got[i].sequence, c.expected[i].sequence) << c.name << " #" << i;
    }
  }
}

TEST_F(ContextBuilderTest, CompactsAllButTheTailTurnsAndShowsTheSummaryNextTime) {
  // Pins the prompt's length, because the size logged for the compaction call below is computed
  // with the literal 395.
  ASSERT_EQ(COMPACTION_PROMPT.size(), 395u);
  for (int i = 1; i <= 6; ++i) append_turn(std::to_string(i));  // events 1..12
  provider_->push(llm::ChatResponse{Message::assistant("SUM"), {7, 3, 0, 0}});
  ContextConfig config;
  // A window of 100 turns keeps masking out of this test, and a soft cap of 10 is well below the
  // 31 bytes of the context, so compaction must run.
  config.observation_window = 100;
  config.soft_cap_chars = 10;

  auto built = build(builder(config));
  ASSERT_TRUE(built.has_value()) << built.error().message();

  // Of 6 turns the last 4 are kept as the tail, so turns 1 and 2, events 1 to 4, go into the
  // transcript.
  const std::string transcript = "Assistant: a1\nTool result: r1\nAssistant: a2\nTool result: r2\n";
  auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].messages,
            (std::vector<Message>{Message::system(std::string(COMPACTION_PROMPT)),
                                  Message::user(transcript)}));
  EXPECT_TRUE(requests[0].tools.empty());
  EXPECT_EQ(requests[0].temperature, 0.3f);
  EXPECT_EQ(requests[0].max_tokens, 1024u);

  auto stream = read(kStream);
  // The 12 appended events are followed by 3 from the compaction: call started, call completed,
  // context compacted. They share one correlation id.
  ASSERT_EQ(stream.size(), 15u);
  for (std::size_t i = 12; i < 15; ++i) {
    EXPECT_EQ(stream[i].source, "compaction");
    EXPECT_EQ(stream[i].correlation_id, stream[12].correlation_id);
  }
  // The last number is the size of the request: 395 bytes of prompt and 60 of transcript, 455
  // together.
  EXPECT_EQ(stream[12].kind,
            events::EventKind(events::LlmCallStarted{0, 2, 395 + transcript.size()}));
  EXPECT_EQ(stream[13].kind,
            events::EventKind(events::LlmCallCompleted{Message::assistant("SUM"), false,
                                                       llm::TokenUsage{7, 3, 0, 0}, "SUM"}));
  // The last number is what was saved: a1, r1, a2 and r2 are 8 bytes, and the summary that
  // replaces them has 3.
  EXPECT_EQ(stream[14].kind, events::EventKind(events::ContextCompacted{{1, 4}, "SUM", 8 - 3}));

  std::vector<Message> expected = {Message::system("sys"), Message::user("task"),
                                   Message::system("[compacted history]\nSUM")};
  for (auto& m : turn_messages(3, 6)) expected.push_back(m);
  EXPECT_EQ(built->messages, expected);

  // The next build starts from the log: same messages, and 4 turns are never compacted.
  auto again = build(builder(config));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->messages, expected);
  // The context now has 7 + 23 + 16 = 46 bytes, still above the soft cap of 10, yet no second
  // request is made, as just the 4 tail turns are left.
  EXPECT_EQ(provider_->requests().size(), 1u);
}

TEST_F(ContextBuilderTest, CapsAreExclusiveAndAFailedCompactionLeavesOnlyItsStart) {
  for (int i = 1; i <= 6; ++i) append_turn(std::to_string(i));
  // sys(3) + task(4) + 6 turns of 2+2 bytes = 31.
  const std::size_t size = 31;
  struct Case {
    std::string name;
    std::size_t soft;
    std::size_t hard;
    std::size_t tail;
    bool calls_model;
    std::string error;
  };
  // A size of 31 passes a cap of 31. With a tail of 6 no turn can be compacted, so no call is made
  // and the hard cap decides alone. In the last two cases 2 turns could go, but the call fails and
  // the unchanged 31 bytes are held against the hard cap.
  const Case cases[] = {
      {"size equal to both caps", size, size, 4, false, ""},
      {"one above the hard cap, every turn kept as tail", size - 1, size - 1, 6, false,
       "context exceeds hard cap: 31 chars > 30 hard cap"},
      {"compaction call fails, hard cap decides", size - 1, size, 4, true, ""},
      {"compaction call fails above the hard cap", size - 1, size - 1, 4, true,
       "context exceeds hard cap: 31 chars > 30 hard cap"},
  };
  for (const auto& c : cases) {
    // The cases share one stream, and a failed call adds a start event to it, so the checks use
    // differences. That event projects to no message, which keeps the size at 31 from case to
    // case.
    const std::size_t before_requests = provider_->requests().size();
    const std::size_t before_events = read(kStream).size();
    ContextConfig config;
    config.observation_window = 100;
    config.soft_cap_chars = c.soft;
    config.hard_cap_chars = c.hard;
    config.min_tail_turns = c.tail;
    auto built = build(builder(config));  // the script is empty: every call fails
    if (c.error.empty()) {
      ASSERT_TRUE(built.has_value()) << c.name << ": " << built.error().message();
      EXPECT_EQ(built->size, size) << c.name;
    } else {
      ASSERT_FALSE(built.has_value()) << c.name;
      EXPECT_EQ(built.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(provider_->requests().size() - before_requests, c.calls_model ? 1u : 0u) << c.name;
    auto stream = read(kStream);
    ASSERT_EQ(stream.size() - before_events, c.calls_model ? 1u : 0u) << c.name;
    if (c.calls_model) {
      EXPECT_TRUE(stream.back().kind.is<events::LlmCallStarted>()) << c.name;
      EXPECT_EQ(stream.back().kind.get_if<events::LlmCallStarted>()->iteration, 0u) << c.name;
    }
  }
}

// A builder that keeps its projection between builds gives, at every turn of a
// long run, exactly what a new builder reading the whole stream gives: through
// compactions (nested, and one whose range reaches past the head), forgetting,
// masking (also of a turn still waiting for its tool result), fresh mode, a
// head moved back, and a tail rewritten under the same sequences.
TEST_F(ContextBuilderTest, KeptProjectionEqualsAFullRebuildAtEveryTurn) {
  // Events are one second apart, the first at 1001, so a start time of 1040 begins exactly at the
  // 40th event appended.
  std::int64_t clock = 1000;
  auto at = [&](events::EventKind kind, std::string source = "engine") {
    auto e = events::Event::create(kStream, std::move(kind), std::move(source));
    e.timestamp = {++clock, 0};
    auto seq = run(store_->append(e));
    EXPECT_TRUE(seq.has_value());
    return seq.value_or(0);
  };
  // Removes the last rows of the stream over a separate connection. With a highest sequence of 100
  // and rows = 3, sequences 98 to 100 go and the head is set to 97 with the hash of that row.
  auto cut_tail = [&](int rows) {
    auto db = util::sqlite::Connection::open(dir_ / "events.db");
    ASSERT_TRUE(db.has_value());
    // The head goes back with the rows, as a restore from an older copy would
    // leave it: appends go on from there.
    const std::string of_stream = "stream_id = '" + kStream + "'";
    const std::string sql =
        "DELETE FROM events WHERE " + of_stream + " AND sequence > (SELECT MAX(sequence) - " +
        std::to_string(rows) + " FROM events WHERE " + of_stream +
        "); UPDATE stream_heads SET last_sequence = (SELECT MAX(sequence) FROM events WHERE " +
        of_stream + "), last_hash = (SELECT hash FROM events WHERE " + of_stream +
        " ORDER BY sequence DESC LIMIT 1) WHERE " + of_stream;
    ASSERT_TRUE(db->execute_batch(sql.c_str()).has_value());
  };

  ContextConfig forgetting;
  forgetting.forget_after_turns = 6;
  forgetting.observation_window = 3;
  ContextConfig narrow;
  narrow.observation_window = 2;
  ContextConfig all_masked;
  all_masked.observation_window = 0;
  struct Kept {
    ContextConfig config;
    std::optional<util::UtcTime> since;
    ContextBuilder builder;
  };
  std::vector<Kept> kept;
  // Four ways of keeping a projection: forgetting together with masking, a start time with a
  // narrow window, the defaults, and a window of 0 in which no turn is recent enough to stay
  // unmasked.
  for (auto [config, since] : {std::pair{forgetting, std::optional<util::UtcTime>{}},
                               std::pair{narrow, std::optional<util::UtcTime>{{1040, 0}}},
                               std::pair{ContextConfig{}, std::optional<util::UtcTime>{}},
                               std::pair{all_masked, std::optional<util::UtcTime>{}}}) {
    auto b = builder(config);
    b.since = since;
    kept.push_back({config, since, b});
  }
  // The full builder is made anew for each comparison and so has no state from earlier turns,
  // while kept[k].builder has been through all of them. An ASSERT in here leaves just the lambda.
  auto expect_same = [&](int turn) {
    for (std::size_t k = 0; k < kept.size(); ++k) {
      auto full = builder(kept[k].config);
      full.since = kept[k].since;
      auto want = build(full);
      auto got = build(kept[k].builder);
      ASSERT_TRUE(want.has_value() && got.has_value());
      ASSERT_EQ(got->messages, want->messages) << "turn " << turn << ", builder " << k;
      ASSERT_EQ(got->size, want->size) << "turn " << turn << ", builder " << k;
    }
  };

  std::uint64_t first_of_turn = 1;
  for (int turn = 1; turn <= 90; ++turn) {
    const std::string n = std::to_string(turn);
    if (turn % 7 == 0) at(events::UserMessageReceived{Message::user("u" + n), "c"});
    if (turn % 5 == 0) {
      at(events::LlmCallCompleted{std::nullopt, false, std::nullopt, "said " + n});
    } else {
      const std::uint64_t s = at(events::LlmCallCompleted{
          Message::assistant("a" + n, {{"c" + n, "read_file", R"({"path":"f)" + n + R"("})"}}),
          true, llm::TokenUsage{}, "a" + n});
      // On multiples of 3 the older start stays, so that an inner compaction can begin one turn
      // further back.
      first_of_turn = turn % 3 == 0 ? first_of_turn : s;
      if (turn % 6 == 0) expect_same(turn);  // a turn still waiting for its result
      const std::string result = turn % 4 == 0 ? "[tool error] no " + n : std::string(40, 'r') + n;
      at(events::ToolCallCompleted{"c" + n, result, "p", turn % 4 == 0, 0, false});
    }
    if (turn % 11 == 0) {
      // head is the sequence of the compaction's start event. At turn 11 the second range is just
      // that turn's reply, at head - 2, which leaves its tool result without a visible call. At
      // turn 33 first_of_turn is still turn 32's reply, at head - 4, so the two ranges overlap in
      // that event.
      const std::uint64_t head = at(events::LlmCallStarted{0, 2, 10}, "compaction");
      at(events::ContextCompacted{{1, head - 4}, "summary " + n, 0}, "compaction");
      at(events::ContextCompacted{{first_of_turn, head - 2}, "inner " + n, 0}, "compaction");
    }
    if (turn == 47) {
      const std::uint64_t head = at(events::WorkflowNodeStarted{"s1", "x"});
      // The compaction itself gets head + 1, so head + 2 to head + 6 belong to events that later
      // turns will append. A kept builder must treat them as a full rebuild does.
      at(events::ContextCompacted{{head - 1, head + 6}, "ahead", 0}, "compaction");
    }
    expect_same(turn);
    // Three events are cut and three added, so the head returns to the same number with other
    // content behind it. A builder that compared just the head's sequence would show the old
    // messages.
    if (turn == 30 || turn == 64) {
      cut_tail(3);  // the head moves back (seen at 64 only)...
      if (turn == 64) expect_same(turn);
      // ...and regrows: at 30 other events stand under the sequences last built.
      at(events::UserMessageReceived{Message::user("again " + n), "c"});
      at(events::UserMessageReceived{Message::user("over " + n), "c"});
      at(events::UserMessageReceived{Message::user("the cut " + n), "c"});
      expect_same(turn);
    }
    // The ASSERTs in the lambdas do not end the test; without this check the loop would run on and
    // report follow-up failures for the later turns.
    if (HasFatalFailure()) return;
  }
}

TEST_F(ContextBuilderTest, StoreErrorsAreReported) {
  ContextError e = ContextError::store(events::store::StoreError::connection("gone"));
  // Two prefixes are nested here: the context error's own and, inside it, the one for the kind of
  // store error.
  EXPECT_EQ(e.message(), "event store error: connection error: gone");
}

}  // namespace
}  // namespace kavo::runtime
