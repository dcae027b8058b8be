// Splitting a stream into its runs: which events are whose when requests
// arrive faster than they run, when a request is never run, and what ids the
// runs answer to.
#include "handlers/stream_runs.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavo::handlers {
namespace {

using events::Event;
using events::RunSplitter;

util::Uuid corr(int n) {
  util::Uuid id;
  id.bytes[15] = static_cast<std::uint8_t>(n);
  return id;
}

// A small log: each event of the stream "notes" or of its step stream, with
// the correlation id `c` (0 for none) and the run it must be split into.
struct Row {
  const char* what;
  int c;
  std::size_t run;
};

Event make(const Row& row, std::vector<Event>& earlier) {
  const std::string what = row.what;
  events::EventKind kind = events::WorkflowNodeStarted{"s", ""};
  std::string stream = "notes";
  std::string source = "engine";
  std::optional<util::Uuid> cause;
  if (what == "message") {
    kind = events::UserMessageReceived{llm::Message::user("hi"), "notes"};
    source = "notes";
  } else if (what == "request") {
    kind = events::PipelineRequested{"note", {}};
    source = "notes";
  } else if (what.starts_with("start of ")) {
    // serve names the request it answers as the cause of the run's start
    kind = events::WorkflowStarted{"pipeline: note", 1};
    std::size_t nth = std::stoul(what.substr(9));
    for (const Event& e : earlier) {
      if (e.kind.get_if<events::PipelineRequested>() && --nth == 0) cause = e.id;
    }
  } else if (what == "old start" || what == "old start of other") {
    // A start written before starts named the request they answer.
    kind = events::WorkflowStarted{what == "old start" ? "pipeline: note" : "pipeline: other", 1};
  } else if (what == "done" || what == "failed") {
    kind = events::PipelineCompleted{"note", what == "done", std::nullopt, std::nullopt};
    source = "kavo-serve";
  } else if (what == "other done") {
    kind = events::PipelineCompleted{"other", true, std::nullopt, std::nullopt};
  } else if (what == "step call") {
    kind = events::ToolCallRequested{"say", "{}", "c1"};
    stream = "notes:step:s";
  } else if (what == "forked") {
    kind = events::ResumeForked{"parent#2", util::Uuid{}, "s"};
  }
  Event event = Event::create(stream, std::move(kind), source);
  if (row.c != 0) event.correlation_id = corr(row.c);
  event.causation_id = cause;
  earlier.push_back(event);
  return event;
}

void expect_split(const std::vector<Row>& rows, RunSplitter& splitter) {
  std::vector<Event> earlier;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(splitter.add(make(rows[i], earlier)), rows[i].run)
        << "row " << i << " (" << rows[i].what << ")";
  }
}

TEST(RunSplitterTest, EachEventGoesToItsRun) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<bool> completed;  // per run
  };
  const Case cases[] = {
      {"one run after another",
       {{"request", 1, 1},
        {"start of 1", 1, 1},
        {"step call", 1, 1},
        {"done", 1, 1},
        {"request", 2, 2},
        {"start of 2", 2, 2},
        {"step call", 2, 2},
        {"failed", 2, 2}},
       {true, true}},
      // A connector records every line at once; serve runs them one by one.
      {"requests ahead of their runs",
       {{"message", 1, 0},
        {"request", 1, 1},
        {"message", 2, 0},
        {"request", 2, 2},
        {"start of 1", 1, 1},
        {"step call", 1, 1},
        {"done", 1, 1},
        {"start of 2", 2, 2},
        {"step call", 2, 2},
        {"failed", 2, 2}},
       {true, true}},
      // Serve gives a request without a correlation id a fresh one, named by
      // the run's start.
      {"requests without correlation ids",
       {{"request", 0, 1},
        {"request", 0, 2},
        {"start of 1", 7, 1},
        {"step call", 7, 1},
        {"done", 7, 1},
        {"start of 2", 8, 2},
        {"step call", 8, 2},
        {"done", 8, 2}},
       {true, true}},
      // The first request was never run (no serve was up); the second's
      // completion does not end it, and uncorrelated events go to the run
      // that is being executed, or that was last.
      {"a request never run",
       {{"request", 1, 1},
        {"request", 2, 2},
        {"start of 2", 2, 2},
        {"step call", 0, 2},
        {"done", 2, 2},
        {"step call", 0, 2}},
       {false, true}},
      // A request refused before it ran (serve gave it a fresh id) while an
      // earlier run is open: the refusal is the later request's.
      {"a refusal of a request without correlation id",
       {{"request", 0, 1},
        {"start of 1", 7, 1},
        {"step call", 7, 1},
        {"request", 0, 2},
        {"failed", 9, 2}},
       {false, true}},
      // Logs of a serve older than run ids: a start names no request and
      // carries the fresh id serve gave the request; it starts the earliest
      // request of its pipeline without an id that has not started. A request
      // with an id of its own, or of another pipeline, is no such request.
      {"a log written before starts named their request",
       {{"request", 3, 1},
        {"request", 0, 2},
        {"request", 0, 3},
        {"old start", 7, 2},
        {"step call", 7, 2},
        {"step call", 0, 2},
        {"done", 7, 2},
        {"old start of other", 5, 0},
        {"old start", 8, 3},
        {"step call", 8, 3},
        {"failed", 8, 3}},
       {false, true, true}},
      {"another pipeline's completion ends no run",
       {{"request", 1, 1}, {"other done", 1, 1}, {"done", 1, 1}},
       {true}},
      // A completion read before the request still ends a single run.
      {"completion before the request", {{"done", 1, 0}, {"request", 1, 1}}, {true}},
      {"a fork marker belongs to its run", {{"request", 1, 1}, {"forked", 1, 1}}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunSplitter splitter;
    expect_split(c.rows, splitter);
    ASSERT_EQ(splitter.runs().size(), c.completed.size());
    for (std::size_t i = 0; i < c.completed.size(); ++i) {
      EXPECT_EQ(splitter.runs()[i].number, i + 1);
      EXPECT_EQ(splitter.runs()[i].completion.has_value(), c.completed[i]) << "run " << i + 1;
    }
  }
}

TEST(RunSplitterTest, ARunKeepsItsOwnOutcomeAndFork) {
  RunSplitter splitter;
  expect_split({{"request", 1, 1},
                {"request", 2, 2},
                {"forked", 2, 2},
                {"start of 1", 1, 1},
                {"done", 1, 1},
                {"start of 2", 2, 2},
                {"failed", 2, 2}},
               splitter);
  const auto& runs = splitter.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].completion->success);
  EXPECT_FALSE(runs[0].fork.has_value());
  EXPECT_FALSE(runs[1].completion->success);
  ASSERT_TRUE(runs[1].fork.has_value());
  EXPECT_EQ(runs[1].fork->parent_stream_id, "parent#2");
}

TEST(RunIdTest, IdsAndTheirReading) {
  EXPECT_EQ(run_id("notes", 1, 1), "notes");
  EXPECT_EQ(run_id("notes", 2, 3), "notes#2");
  EXPECT_EQ(run_id_list("notes", 2), "notes#1, notes#2");

  struct Reading {
    const char* id;
    const char* stream;  // nullptr: not a run id
    std::size_t number;
  };
  const Reading readings[] = {
      {"notes#2", "notes", 2},      {"a#b#12", "a#b", 12},    {"notes", nullptr, 0},
      {"notes#", nullptr, 0},       {"#2", nullptr, 0},       {"notes#0", "notes", 0},
      {"notes#02", nullptr, 0},     {"notes#2x", nullptr, 0}, {"notes#-1", nullptr, 0},
      {"n#1234567890", nullptr, 0},
  };
  for (const Reading& r : readings) {
    auto split = split_run_id(r.id);
    EXPECT_EQ(split.has_value(), r.stream != nullptr) << r.id;
    if (split && r.stream) {
      EXPECT_EQ(split->stream_id, r.stream) << r.id;
      EXPECT_EQ(split->number, r.number) << r.id;
    }
  }
}

TEST(PickRunTest, APlainIdNamesOnlyASingleRun) {
  std::vector<Event> earlier;
  RunLookup two{"notes", std::nullopt, {}};
  for (const Row& row : std::vector<Row>{{"request", 1, 1},
                                         {"start of 1", 1, 1},
                                         {"done", 1, 1},
                                         {"request", 2, 2},
                                         {"failed", 2, 2}}) {
    two.events.push_back(make(row, earlier));
  }

  auto plain = pick_run(two);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message,
            "stream 'notes' holds 2 runs; name one of them: notes#1, notes#2");

  two.number = 3;
  auto beyond = pick_run(two);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message, "run 'notes#3' not found: stream 'notes' holds 2 run(s)");

  two.number = 0;
  auto zero = pick_run(two);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message, "run 'notes#0' not found: stream 'notes' holds 2 run(s)");

  two.number = 2;
  auto second = pick_run(two);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->run_id, "notes#2");
  ASSERT_EQ(second->events.size(), 2u);
  EXPECT_TRUE(second->events.front().kind.get_if<events::PipelineRequested>());
  EXPECT_TRUE(second->events.back().kind.get_if<events::PipelineCompleted>());

  RunLookup one{"notes", std::nullopt, {two.events[0], two.events[1], two.events[2]}};
  auto only = pick_run(one);
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->run_id, "notes");
  EXPECT_EQ(only->events.size(), 3u);

  RunLookup none{"system", std::nullopt, {earlier[1]}};
  EXPECT_EQ(pick_run(none).error().failure, PickFailure::NotARun);
  EXPECT_EQ(pick_run(RunLookup{"x", std::nullopt, {}}).error().failure, PickFailure::NoEvents);
}

}  // namespace
}  // namespace kavo::handlers
