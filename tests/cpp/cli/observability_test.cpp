// The run-observability tools over a real store written with fixed timestamps.
#include "cli/observability/tools.hpp"

#include <gtest/gtest.h>

#include "cli/observability/run_traces.hpp"
#include "config/pipeline_reader.hpp"
#include "store/store_fixture.hpp"
#include "util/json/pretty_text.hpp"

namespace kavo::cli {
namespace {

using namespace events;
using events::store::testing::StoreFixture;
using json = nlohmann::json;

// Event times are written as whole seconds past this instant, so expected timestamps can be
// spelled out: an offset of 24 must come back as 2026-01-01T10:00:24+00:00.
constexpr std::int64_t kTenOClock = 1767261600;  // 2026-01-01T10:00:00Z
// Pipeline-level events go to this stream, and a step's own events go to the same name followed by
// ":step:" and the step id. Tools accept the bare name as long as the stream holds one run.
const std::string kRun = "pipeline-p-1";

// Event::create fills in the event first, then the timestamp is overwritten, so the times and
// durations that the tools report do not depend on when the test runs.
Event at(std::string stream, EventKind kind, std::int64_t seconds) {
  Event event = Event::create(std::move(stream), std::move(kind), "engine");
  event.timestamp = {kTenOClock + seconds, 0};
  return event;
}

// Each test writes events through the store fixture and then queries them through
// ObservabilityTools, which gets the same store through runtime_. The project loaded here supplies
// what the log lacks: the number of steps, the agent's system prompt and the task template.
class ObservabilityTest : public StoreFixture {
 public:
  // The base SetUp has to come first, because the runtime built below shares its store_. The one
  // pipeline has the three steps a, think and c, which is where a total_steps of 3 comes from,
  // even for a run whose log mentions fewer.
  void SetUp() override {
    StoreFixture::SetUp();
    auto pipeline = config::read_pipeline_config(
        "name: p\nsteps:\n  - id: a\n    tool: t\n  - id: think\n    agent: helper\n"
        "    task: \"Use ${steps.a.output} for ${inputs.topic}; ${inputs.none}\"\n"
        "    depends_on: [a]\n  - id: c\n    tool: t\n    depends_on: [a]\n");
    // A fatal failure here leaves SetUp and makes gtest skip the test body, so the dereference
    // below never sees a failed read.
    ASSERT_TRUE(pipeline.has_value());
    auto project = std::make_shared<config::LoadedProject>();
    project->pipelines.emplace("p", std::move(*pipeline));
    config::AgentConfig helper;
    helper.name = "helper";
    helper.system_prompt = "You help.";
    project->agents.emplace("helper", std::move(helper));
    // The runtime is filled in while still mutable and then kept as a pointer to const, so tests
    // can share it with several tool objects but not change it through runtime_.
    auto engine = std::make_shared<runtime::Runtime>();
    engine->store = store_;
    engine->project = std::move(project);
    runtime_ = engine;
  }

  // Rows are numbered in the order of these calls, not by the seconds given. Tests that check seq
  // values or cursors therefore depend on the order of their add calls.
  void add(std::string stream, EventKind kind, std::int64_t seconds) {
    Event event = at(std::move(stream), std::move(kind), seconds);
    append(event);
  }

  // A finished run: a tool step, an agent step with one tool call, a skipped step.
  void record_run() {
    // The topic recorded here is what ${inputs.topic} in the task of step think resolves to. The
    // template also names inputs.none, which is deliberately not among the inputs.
    add(kRun, PipelineRequested{"p", {{"topic", "cats"}}}, 0);
    add(kRun, WorkflowNodeStarted{"a", "tool=t"}, 1);
    add(kRun + ":step:a", ToolCallRequested{"t", "{}", "c0"}, 1);
    // This output, A-OUT, serves twice: as the output of step a, and as the text that replaces
    // ${steps.a.output} in the prompt of step think.
    add(kRun + ":step:a", ToolCallCompleted{"c0", "A-OUT", "A-OUT", false, 1, false}, 2);
    add(kRun, WorkflowNodeCompleted{"a", true}, 2);
    add(kRun, WorkflowNodeStarted{"think", "agent=helper"}, 3);
    // The call id k1 links the assistant message, the tool request and the tool result. It must
    // stay the same in all three events for the conversation of step think to read as one
    // exchange.
    add(kRun + ":step:think",
        LlmCallCompleted{llm::Message::assistant(std::nullopt, {{"k1", "t", "{\"x\":1}"}}), true,
                         std::nullopt, std::nullopt},
        4);
    add(kRun + ":step:think", ToolCallRequested{"t", "{\"x\":1}", "k1"}, 4);
    add(kRun + ":step:think", ToolCallCompleted{"k1", "seen", "seen", false, 1, false}, 5);
    add(kRun + ":step:think",
        LlmCallCompleted{llm::Message::assistant("done"), false, std::nullopt, std::nullopt}, 6);
    add(kRun, StepSkipped{"c", "when=false"}, 6);
    // The run ends unsuccessfully but carries both an output and an error, although the steps that
    // ran completed.
    add(kRun, PipelineCompleted{"p", false, std::string("done"), std::string("boom")}, 7);
  }

  // Returns the bare JSON value or error of a tool. ObservabilityTools::call instead wraps the
  // same value as text in a content list, and tests of that form call it directly.
  ToolOutcome call(ObservabilityTools& tools, std::string name, json arguments) {
    return run(tools.observability_call(std::move(name), std::move(arguments)));
  }

  std::shared_ptr<const runtime::Runtime> runtime_;
};

// A run that does not exist gets the "not visible" text in session scope and "unknown run" in full
// scope. That difference shows the scope check comes before the lookup, so a session cannot learn
// whether a foreign run exists.
TEST_F(ObservabilityTest, SessionScopeRefusesOtherRunsBeforeReading) {
  record_run();
  ObservabilityTools tools(runtime_, ObservabilityScope::Session);
  const std::string refused =
      "run `missing` is not visible in the current observability scope (this serve session did "
      "not start it; pass --observability-scope all to widen)";
  for (const char* name : {"kavo.runs.get", "kavo.runs.events", "kavo.runs.step_io"}) {
    SCOPED_TRACE(name);
    auto outcome = call(tools, name, {{"run_id", "missing"}, {"step_id", "a"}});
    ASSERT_FALSE(outcome.has_value());
    // JSON-RPC's code for invalid params: the refusal counts as a bad argument, not as a server
    // fault.
    EXPECT_EQ(outcome.error().code, -32602);
    EXPECT_EQ(outcome.error().message, refused);
  }
  // The store already holds a finished run, yet the list is empty until note_session_run names it.
  // Out-of-scope runs are left out of a list silently, whereas asking for one by id is an error.
  EXPECT_EQ(call(tools, "kavo.runs.list", json::object())->at("runs"), json::array());
  tools.note_session_run(kRun);
  EXPECT_EQ(call(tools, "kavo.runs.list", json::object())->at("runs").size(), 1u);
  EXPECT_TRUE(call(tools, "kavo.runs.get", {{"run_id", kRun}}).has_value());
  // The run's numbered id is the same run; another stream's is not.
  EXPECT_TRUE(call(tools, "kavo.runs.get", {{"run_id", std::string(kRun) + "#1"}}).has_value());
  // The message quotes the id as the caller wrote it, with the number suffix kept.
  EXPECT_EQ(call(tools, "kavo.runs.get", {{"run_id", "missing#1"}}).error().message,
            "run `missing#1` is not visible in the current observability scope (this serve "
            "session did not start it; pass --observability-scope all to widen)");

  ObservabilityTools all(runtime_, ObservabilityScope::All);
  EXPECT_EQ(call(all, "kavo.runs.get", {{"run_id", "missing"}}).error().message,
            "unknown run `missing`");
  // With full scope, asking for the events of an unknown run succeeds with an empty list, while
  // get and step_io report it as an error.
  EXPECT_EQ(*call(all, "kavo.runs.events", {{"run_id", "missing"}}),
            (json{{"events", json::array()}, {"count", 0}}));
  EXPECT_EQ(
      call(all, "kavo.runs.step_io", {{"run_id", "missing"}, {"step_id", "a"}}).error().message,
      "unknown run `missing`");
  EXPECT_EQ(call(all, "kavo.runs.other", {}).error().message,
            "unknown observability tool `kavo.runs.other`");
  // A run_id of the wrong type is reported just like an absent one.
  EXPECT_EQ(call(all, "kavo.runs.get", {{"run_id", 7}}).error().message, "missing `run_id`");
}

TEST_F(ObservabilityTest, ListArguments) {
  // Twenty-five runs are more than the default page of 20, so a limit that is ignored shows up as
  // 20 rows. None of them completes, so all of them are in status running.
  for (int i = 0; i < 25; ++i) {
    add("pipeline-p-" + std::to_string(100 + i), PipelineRequested{"p", {}}, i);
  }
  ObservabilityTools tools(runtime_, ObservabilityScope::All);
  struct Case {
    json arguments;
    std::size_t rows;
  };
  // A limit that is negative, fractional or a string falls back to 20, while 0 is honoured and
  // gives no rows. A status that is not a string is ignored, and the valid status "ok" matches
  // nothing here.
  const Case cases[] = {
      {json::object(), 20},   {{{"limit", -1}}, 20},   {{{"limit", 2.5}}, 20},
      {{{"limit", "3"}}, 20}, {{{"limit", 0}}, 0},     {{{"limit", 3}}, 3},
      {{{"status", 7}}, 20},  {{{"status", "ok"}}, 0}, {{{"pipeline", "q"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto outcome = call(tools, "kavo.runs.list", c.arguments);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->at("runs").size(), c.rows);
  }
  // Status names are case sensitive, and a string outside the known set is an error, unlike the
  // number 7 above, which is ignored.
  EXPECT_EQ(call(tools, "kavo.runs.list", {{"status", "OK"}}).error().message,
            "invalid status `OK` (expected running|ok|failed|not_run)");
  // The newest run comes first. The last loop pass has i = 24, which gives the id pipeline-p-124
  // and a start 24 seconds past ten. Duration and error are null because no completion was
  // recorded.
  auto newest = call(tools, "kavo.runs.list", {{"limit", 1}})->at("runs").at(0);
  EXPECT_EQ(newest, (json{{"run_id", "pipeline-p-124"},
                          {"pipeline", "p"},
                          {"status", "running"},
                          {"started_at", "2026-01-01T10:00:24+00:00"},
                          {"duration_ms", nullptr},
                          {"error", nullptr}}));
}

TEST_F(ObservabilityTest, GetFollowsTheRun) {
  ObservabilityTools tools(runtime_, ObservabilityScope::All);
  // A stream that exists but holds no pipeline request is told apart from an unknown one by its
  // own message.
  add("plain", WorkflowStarted{"x", 1}, 0);
  EXPECT_EQ(call(tools, "kavo.runs.get", {{"run_id", "plain"}}).error().message,
            "stream `plain` is not a pipeline run");

  add(kRun, PipelineRequested{"p", {}}, 0);
  add(kRun, WorkflowNodeStarted{"a", ""}, 1);
  EXPECT_EQ(call(tools, "kavo.runs.get", {{"run_id", kRun}})->at("current_step"), "a");
  add(kRun, WorkflowNodeStarted{"b", ""}, 2);
  add(kRun, WorkflowNodeCompleted{"b", true}, 3);
  // The last started step is done although another still runs.
  EXPECT_EQ(call(tools, "kavo.runs.get", {{"run_id", kRun}})->at("current_step"), nullptr);
  // Two completions for one run: a failure at 4 seconds and a success at 9. The result keeps the
  // status and error of the failure but takes finished_at from the later event, 10:00:09.
  add(kRun, PipelineCompleted{"p", false, std::nullopt, std::string("boom")}, 4);
  add(kRun, PipelineCompleted{"p", true, std::nullopt, std::nullopt}, 9);
  EXPECT_EQ(*call(tools, "kavo.runs.get", {{"run_id", kRun}}),
            (json{{"run_id", kRun},
                  {"pipeline", "p"},
                  {"status", "failed"},
                  {"current_step", nullptr},
                  {"total_steps", 3},
                  {"started_at", "2026-01-01T10:00:00+00:00"},
                  {"finished_at", "2026-01-01T10:00:09+00:00"},
                  {"error", "boom"}}));
}

TEST_F(ObservabilityTest, EventsScanPagesAndFilters) {
  add(kRun, PipelineRequested{"p", {}}, 0);
  // The 600 events rotate over three streams, 200 each: "other", the run itself and its step a.
  // With the request that makes 1 + 200 + 200 = 401 rows for the run, scattered among rows that
  // must be passed over.
  for (int i = 0; i < 600; ++i) {
    add(i % 3 == 0 ? "other" : (i % 3 == 1 ? kRun : kRun + ":step:a"),
        WorkflowNodeStarted{"n" + std::to_string(i), ""}, i);
  }
  // This stream name begins with the run's name but belongs to a different run. A plain prefix
  // match would count it and give 402.
  add(kRun + "x:step:a", WorkflowNodeStarted{"near", ""}, 700);
  ObservabilityTools tools(runtime_, ObservabilityScope::All);
  auto all = call(tools, "kavo.runs.events", {{"run_id", kRun}, {"limit", 1000}});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->at("count"), 401);
  // Row 1 is the request and row 2 went to "other", so the run's second event has seq 3. The
  // summary is compared with itself, which leaves its wording unchecked while still requiring the
  // field.
  EXPECT_EQ(all->at("events").at(1), (json{{"seq", 3},
                                           {"ts", "2026-01-01T10:00:01+00:00"},
                                           {"type", "workflow_node_started"},
                                           {"step_id", nullptr},
                                           {"summary", all->at("events").at(1).at("summary")}}));
  EXPECT_EQ(all->at("events").at(2).at("step_id"), "a");
  // This is the event for i = 2, with seq 4. The cursor is exclusive, so since_seq 4 skips the
  // run's first three events and leaves 401 - 3 = 398.
  const std::uint64_t third = all->at("events").at(2).at("seq");

  struct Case {
    json arguments;
    std::size_t count;
  };
  // An empty types array matches nothing, but a types value that is not an array is ignored, and
  // the default limit of 50 then applies. Inside an array the number 3 is skipped and the string
  // still filters, which finds the single request.
  const Case cases[] = {
      {{{"types", json::array()}}, 0},
      {{{"types", "pipeline_requested"}}, 50},
      {{{"types", {"pipeline_requested", 3}}, {"limit", 1000}}, 1},
      {{{"since_seq", third}, {"limit", 1000}}, 398},
      {{{"limit", 0}}, 0},
      {{{"limit", 1}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    json arguments = c.arguments;
    arguments["run_id"] = kRun;
    auto outcome = call(tools, "kavo.runs.events", arguments);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->at("count"), c.count);
  }
}

// A server keeps the split of the streams it was asked about: later calls
// must still see what was appended since, give the rows after the cursor
// alone, and start over when the log lost rows.
TEST_F(ObservabilityTest, EventsFollowTheLogFromTheCursor) {
  // Three runs share the stream "chat" and differ by correlation id. They are addressed as chat#1,
  // chat#2 and chat#3, in the order in which they first appear.
  const util::Uuid first = util::Uuid::new_v4();
  const util::Uuid second = util::Uuid::new_v4();
  const util::Uuid third = util::Uuid::new_v4();
  auto add_of = [&](const util::Uuid& run, std::string stream, EventKind kind, int seconds) {
    Event event = at(std::move(stream), std::move(kind), seconds);
    event.correlation_id = run;
    append(event);
  };
  add_of(first, "chat", PipelineRequested{"p", {}}, 0);
  add_of(first, "chat", PipelineCompleted{"p", true, std::nullopt, std::nullopt}, 1);
  add_of(second, "chat", PipelineRequested{"p", {}}, 2);
  add_of(second, "chat", WorkflowNodeStarted{"a", ""}, 3);
  ObservabilityTools tools(runtime_, ObservabilityScope::All);
  // Returns the type tags for comparison together with the raw entries, from which the cursor is
  // taken. It checks with EXPECT because gtest's ASSERT macros return without a value and cannot
  // be used in a lambda that returns one.
  auto types_of = [&](json arguments) {
    auto outcome = call(tools, "kavo.runs.events", std::move(arguments));
    EXPECT_TRUE(outcome.has_value());
    std::vector<std::string> types;
    if (outcome) {
      for (const auto& entry : outcome->at("events")) types.push_back(entry.at("type"));
    }
    return std::make_pair(types, outcome ? outcome->at("events") : json::array());
  };
  auto [before, seen] = types_of({{"run_id", "chat#2"}});
  EXPECT_EQ(before, (std::vector<std::string>{"pipeline_requested", "workflow_node_started"}));
  // The second run owns rows 3 and 4 so far, so the cursor is 4.
  const std::uint64_t cursor = seen.back().at("seq");

  // Rows 5 to 8 interleave the second and third runs. After cursor 4, chat#2 must yield rows 5 and
  // 7 only, the first of them from its step stream, and chat#3 must appear with rows 6 and 8.
  add_of(second, "chat:step:a", ToolCallRequested{"t", "{}", "c1"}, 4);
  add_of(third, "chat", PipelineRequested{"p", {}}, 5);
  add_of(second, "chat", PipelineCompleted{"p", true, std::nullopt, std::nullopt}, 6);
  add_of(third, "chat", WorkflowNodeStarted{"a", ""}, 7);
  EXPECT_EQ(types_of({{"run_id", "chat#2"}, {"since_seq", cursor}}).first,
            (std::vector<std::string>{"tool_call_requested", "pipeline_completed"}));
  EXPECT_EQ(types_of({{"run_id", "chat#3"}}).first,
            (std::vector<std::string>{"pipeline_requested", "workflow_node_started"}));
  // Run numbers start at 1, so 0 and 4 both lie outside the three runs. They give an empty list,
  // not an error.
  for (const char* none : {"chat#0", "chat#4"}) {
    EXPECT_TRUE(types_of({{"run_id", none}}).first.empty()) << none;
  }
  // A bare stream name is ambiguous once it holds several runs, so it is refused with the ids to
  // choose from.
  auto several = call(tools, "kavo.runs.events", {{"run_id", "chat"}});
  ASSERT_FALSE(several.has_value());
  EXPECT_EQ(several.error().message,
            "stream 'chat' holds 3 runs; name one of them: chat#1, chat#2, chat#3");

  // Removes rows 6 to 8 behind the tools' back. The third run loses both of its rows, and the
  // second keeps row 5, so answering from the remembered split would be wrong in both checks.
  exec("DELETE FROM events WHERE id > " + std::to_string(cursor + 1));
  EXPECT_TRUE(types_of({{"run_id", "chat#3"}}).first.empty());
  EXPECT_EQ(types_of({{"run_id", "chat#2"}, {"since_seq", cursor}}).first,
            (std::vector<std::string>{"tool_call_requested"}));
}

// A server asked about streams of requests with large inputs keeps their
// splits without the inputs, within its byte budget; a stream whose split
// alone is over the budget is still answered, and then let go.
TEST_F(ObservabilityTest, TheSplitsKeptBetweenCallsStayWithinTheirByteBudget) {
  // Each request writes this text three times, as input, output and error. Forty requests make
  // about 12,000 KiB per stream, far above both budgets below, so three streams fit in 256 KiB
  // only if the texts are not kept.
  const std::string large(100 * 1024, 'x');
  const char* streams[] = {"a", "b", "c"};
  constexpr int kRequests = 40;
  for (const char* stream : streams) {
    for (int i = 0; i < kRequests; ++i) {
      add(stream, PipelineRequested{"p", {{"text", large}}}, i);
      add(stream, PipelineCompleted{"p", false, large, large}, i);
    }
  }
  struct Case {
    std::size_t budget;
    std::size_t streams_kept;
  };
  // With 256 KiB all three splits stay held. With 2 KiB none does, yet each select must still
  // return its two rows.
  const Case cases[] = {{256 * 1024, 3}, {2 * 1024, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    RunTraces traces(c.budget);
    for (const char* stream : streams) {
      RunRowQuery query;
      // Names the last run of the stream, so the answer depends on the whole stream being split
      // correctly.
      query.run_id = std::string(stream) + "#" + std::to_string(kRequests);
      auto selection = run(traces.select(store_, query));
      ASSERT_TRUE(selection.has_value());
      EXPECT_EQ(selection->verdict, RunRowSelection::Verdict::Rows);
      EXPECT_EQ(selection->rows.size(), 2u);
      // Checked after every select, so the budget has to hold between calls and not just once the
      // loop is over.
      EXPECT_LE(traces.bytes_held(), c.budget);
    }
    EXPECT_EQ(traces.streams_held(), c.streams_kept);
  }
}

TEST_F(ObservabilityTest, EventsTextIsTheValueWrittenPretty) {
  add(kRun, PipelineRequested{"p", {}}, 0);
  // The quote and backslash in the step id, the escapes and the non-ASCII letter in the arguments,
  // and the tab in the next event's step name must all be written exactly as the general JSON
  // writer does.
  add(kRun + ":step:a\"b\\c",
      ToolCallRequested{"t", "{\"q\":\"say \\\"hi\\\"\\n\\u0001 caf\u00e9\"}", "c1"}, 1);
  add(kRun, WorkflowNodeStarted{"a\tb", ""}, 2);
  ObservabilityTools tools(runtime_, ObservabilityScope::All);
  const json cases[] = {
      json::object(),
      {{"limit", 1}},
      {{"types", json::array()}},
      {{"types", {"tool_call_requested"}}},
      {{"since_seq", 1}, {"limit", 2}},
  };
  for (const json& c : cases) {
    SCOPED_TRACE(c.dump());
    json arguments = c;
    arguments["run_id"] = kRun;
    auto value = call(tools, "kavo.runs.events", arguments);
    ASSERT_TRUE(value.has_value());
    // The same request goes through both entry points: the text in the wrapped result must equal
    // the pretty form of the bare value, character for character.
    auto wrapped = run(tools.call("kavo.runs.events", arguments));
    ASSERT_TRUE(wrapped.has_value());
    EXPECT_EQ(wrapped->at("content").at(0).at("text"), util::json_value_pretty_text(*value));
  }
  // Errors are not wrapped: a missing run_id comes back as the same error from this entry point
  // too.
  auto refused = run(tools.call("kavo.runs.events", {{"limit", 1}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "missing `run_id`");
}

TEST_F(ObservabilityTest, StepIoOfEachKindOfStep) {
  record_run();
  ObservabilityTools tools(runtime_, ObservabilityScope::All);
  auto think = call(tools, "kavo.runs.step_io", {{"run_id", kRun}, {"step_id", "think"}});
  ASSERT_TRUE(think.has_value()) << think.error().message;
  EXPECT_EQ(think->at("agent"), "helper");
  EXPECT_EQ(think->at("output"), "done");
  // The system message comes from the project's agent, and the user message is the task template
  // filled from the log: A-OUT from step a and cats from the inputs. An input that was never given
  // stays as its placeholder. The remaining messages follow the recorded calls in order.
  EXPECT_EQ(think->at("prompt_in"), json::parse(R"([
              {"role": "system", "content": "You help."},
              {"role": "user", "content": "Use A-OUT for cats; ${inputs.none}"},
              {"role": "assistant", "content": null,
               "tool_calls": [{"id": "k1", "name": "t", "arguments": "{\"x\":1}"}]},
              {"role": "tool", "tool_call_id": "k1", "content": "seen"},
              {"role": "assistant", "content": "done", "tool_calls": []}])"));

  auto tool = call(tools, "kavo.runs.step_io", {{"run_id", kRun}, {"step_id", "a"}});
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(tool->at("agent"), nullptr);
  EXPECT_EQ(tool->at("output"), "A-OUT");

  struct Case {
    std::string step;
    std::string note;
  };
  // A skipped step and an unknown step are both successful answers with an empty prompt and a
  // note. The exact comparison also requires that they carry no agent key, which a tool step has
  // with the value null.
  const Case notes[] = {{"c", "step was skipped (no execution recorded)"},
                        {"zz", "no such step in this pipeline"}};
  for (const Case& c : notes) {
    auto outcome = call(tools, "kavo.runs.step_io", {{"run_id", kRun}, {"step_id", c.step}});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, (json{{"run_id", kRun},
                              {"step_id", c.step},
                              {"prompt_in", json::array()},
                              {"output", nullptr},
                              {"note", c.note}}));
  }
}

TEST_F(ObservabilityTest, AFailingStoreReadIsAnInternalErrorWithTheStoreText) {
  record_run();
  ObservabilityTools tools(runtime_, ObservabilityScope::All);
  // Dropping the table makes the next read fail inside SQLite, after the tools were set up
  // normally.
  exec("DROP TABLE events;");
  for (const char* name :
       {"kavo.runs.list", "kavo.runs.get", "kavo.runs.events", "kavo.runs.step_io"}) {
    SCOPED_TRACE(name);
    auto outcome = call(tools, name, {{"run_id", kRun}, {"step_id", "a"}});
    ASSERT_FALSE(outcome.has_value());
    // JSON-RPC's code for an internal error, which separates a failing store from the invalid
    // arguments answered with -32602.
    EXPECT_EQ(outcome.error().code, -32603);
    EXPECT_NE(outcome.error().message.find("no such table: events"), std::string::npos)
        << outcome.error().message;
  }
}

TEST_F(ObservabilityTest, DescriptorsAndTheWrappedResult) {
  ObservabilityTools tools(runtime_, ObservabilityScope::All);
  const auto descriptors = tools.tools();
  ASSERT_EQ(descriptors.size(), 4u);
  // The comparison is on the serialized text, so descriptor order and wording are fixed too: index
  // 0 is list, 1 is get and 2 is events.
  EXPECT_EQ(descriptors[1].dump(),
            R"({"description":"Current state of one run: status, current_step, total_steps, )"
            R"(timing, and error if failed.","inputSchema":{"properties":{"run_id":{"type":)"
            R"("string"}},"required":["run_id"],"type":"object"},"name":"kavo.runs.get"})");
  EXPECT_EQ(descriptors[2]["inputSchema"]["properties"]["types"].dump(),
            R"({"description":"Filter to these event type tags","items":{"type":"string"},)"
            R"("type":"array"})");
  // All arguments of list are optional, and the key is then absent instead of being an empty
  // array.
  EXPECT_FALSE(descriptors[0]["inputSchema"].contains("required"));
  EXPECT_TRUE(tools.handles("kavo.runs.step_io"));
  EXPECT_FALSE(tools.handles("kavo.runs.List"));

  auto wrapped = run(tools.call("kavo.runs.list", json::object()));
  ASSERT_TRUE(wrapped.has_value());
  // The payload is JSON text inside a JSON string, which is why its line breaks and quotes appear
  // escaped here.
  EXPECT_EQ(wrapped->dump(),
            R"({"content":[{"text":"{\n  \"runs\": []\n}","type":"text"}],"isError":false})");
}

}  // namespace
}  // namespace kavo::cli
