/*
 * Runs small pipelines through a built runtime and checks three things against each other: what
 * the run returned, what its events recorded and which side effects took place. A test sets up
 * policy, tools and pipelines, builds the runtime, runs a pipeline and then reads the store; a
 * step's tool events lie on the sub-stream "<run stream>:step:<step id>". Where something has to
 * happen during a run, such as an answer or a stop, a coroutine is spawned on the fixture's
 * executor before the run starts, because run() returns only when the run has ended.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "config/pipeline.hpp"
#include "handlers/pipeline_fixture.hpp"
#include "handlers/run_pipeline.hpp"
#include "runtime/marked_process.hpp"

namespace kavo::handlers {
namespace {

namespace asio = boost::asio;

class PipelineStepsTest : public testing::PipelineFixture {
 public:
  // The observation each step recorded on its sub-stream.
  events::ToolCallCompleted completed(const std::string& stream, const std::string& step) {
    // More than one completion is as wrong as none, so the count is checked first. With none, a
    // default event goes back to the caller, whose own checks can then go on without touching an
    // empty vector.
    auto all = payloads<events::ToolCallCompleted>(stream + ":step:" + step);
    EXPECT_EQ(all.size(), 1u) << step;
    return all.empty() ? events::ToolCallCompleted{} : all.front();
  }
};

// The first four steps depend on nothing and so share a level: each of them records its outcome
// although 'bad' fails. Only 'later', which waits for 'fake', belongs to the next level and never
// starts. 'fake' succeeds but prints text that looks like a denial, which shows that is_error
// doesn't come from reading the output.
TEST_F(PipelineStepsTest, ToolStepOutcomesComeFromTheVerdictAndAFailureEndsTheRun) {
  // "printf *" lets 'fake' run and "rm *" denies 'deny'. The command of 'gate', "touch x", matches
  // neither pattern, so it needs an approval that nobody here can give.
  project_.config.policy = config::PolicyConfig{true, {"printf *"}, {"rm *"}, {}};
  add_pipeline(R"(name: tools
steps:
  - id: bad
    tool: write_memory
    args: {key: k}
  - id: deny
    tool: execute_shell_command
    args: {command: "rm -rf somewhere"}
  - id: fake
    tool: execute_shell_command
    args: {command: "printf '[denied not really'"}
  - id: gate
    tool: execute_shell_command
    args: {command: "touch x"}
  - id: later
    tool: write_memory
    args: {key: k, content: "${steps.fake.output}"}
    depends_on: [fake]
)");
  auto rt = build();
  auto result = run_named(rt, "tools", "s-tools");
  ASSERT_FALSE(result.has_value());
  // Three steps of the level fail, and the run's error names 'bad', the first of them in the
  // pipeline text.
  EXPECT_TRUE(result.error().starts_with("deterministic tool step 'bad' failed: [tool error] "))
      << result.error();

  struct Want {
    const char* step;
    std::string prefix;
    bool is_error;
  };
  for (const Want& w :
       {Want{"bad", "[tool error] ", true}, Want{"deny", "[denied by policy] ", true},
        Want{"fake", "[denied not really", false},
        Want{"gate", "[requires approval but no approval handler configured]", true}}) {
    SCOPED_TRACE(w.step);
    auto done = completed("s-tools", w.step);
    EXPECT_TRUE(done.result.starts_with(w.prefix)) << done.result;
    EXPECT_EQ(done.is_error, w.is_error);
  }
  // The level after a failed tool step never runs; the closing events say it failed.
  EXPECT_TRUE(read("s-tools:step:later").empty());
  auto closed = payloads<events::WorkflowCompleted>("s-tools");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_FALSE(closed.front().success);
  // Both 'deny' and 'gate' were refused, yet the run's stream holds a single ApprovalDenied.
  auto denied = payloads<events::ApprovalDenied>("s-tools");
  ASSERT_EQ(denied.size(), 1u);
}

// Step a prints "no == no || yes". Compared as one value with "yes" it is unequal, so b is
// skipped; read as part of the expression, the same text would have made the condition true and b
// would have run.
TEST_F(PipelineStepsTest, WhenComparesPastedTextAsDataAndOutputErrorsFailTheRun) {
  project_.config.policy = config::PolicyConfig{true, {"printf *"}, {}, {}};
  add_pipeline(R"(name: cond
steps:
  - id: a
    tool: execute_shell_command
    # Pasted into the condition as text, this would read "no == no || yes == yes".
    args: {command: "printf 'no == no || yes'"}
  - id: b
    tool: write_memory
    args: {key: k, content: "ran"}
    depends_on: [a]
    when: "${steps.a.output} == yes"
  - id: c
    tool: write_memory
    args: {key: j, content: "${steps.b.output}"}
    depends_on: [b]
output:
  step: b
)");
  add_pipeline(R"(name: trailing
steps:
  - id: a
    tool: write_memory
    args: {key: k, content: v}
    when: "a == a junk"
)");
  auto rt = build();
  auto result = run_named(rt, "cond", "s-cond");
  ASSERT_FALSE(result.has_value());
  // The output names b, and a skipped step has no output to give, so the run ends with an error
  // though no step failed.
  EXPECT_EQ(result.error(), "output step 'b' was skipped");
  auto skipped = payloads<events::StepSkipped>("s-cond");
  ASSERT_EQ(skipped.size(), 2u);
  // b is skipped by its own condition. c has no condition and is skipped because it depends on b,
  // so the two reasons differ.
  EXPECT_EQ(skipped[0], (events::StepSkipped{"b", "when=false"}));
  EXPECT_EQ(skipped[1], (events::StepSkipped{"c", "ancestor_skipped"}));
  EXPECT_TRUE(payloads<events::OutputResolved>("s-cond").empty());
  auto closed = payloads<events::WorkflowCompleted>("s-cond");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_FALSE(closed.front().success);

  auto trailing = run_named(rt, "trailing", "s-trailing");
  ASSERT_FALSE(trailing.has_value());
  // Positions count from zero: in "a == a junk" the second a is at 5, the space at 6 and the j at
  // 7. A valid comparison at the front doesn't excuse what follows it.
  EXPECT_EQ(trailing.error(),
            "step 'a' when-expression eval failed after substitution: unexpected trailing input "
            "`junk` at position 7 (resolved: a == a junk)");
}

// Covers three ways an ask can go without a usable answer: no channel to ask, a channel that
// replies with an error, and a channel that stays silent until the wait runs out.
TEST_F(PipelineStepsTest, AskStepsEndWithAnAnswerAFailureOrTheNoChannelOutput) {
  add_pipeline(R"(name: asks
steps:
  - id: none
    ask: "who?"
  - id: answered
    ask: "what?"
    channel: terminal
)");
  add_pipeline(R"(name: silent
steps:
  - id: wait
    ask: "anyone?"
    channel: terminal
)");
  auto rt = build();
  // Answers every request with an error mark, like a channel that failed.
  auto sub = std::make_shared<events::Subscription>(bus_->subscribe());
  // The subscription above exists before the run starts, so the request can't go by unheard. The
  // lambda is passed without being called; co_spawn then keeps the closure, and with it sub and
  // bus, for as long as the coroutine runs.
  asio::co_spawn(
      runtime_.executor(),
      [sub, bus = bus_]() -> asio::awaitable<void> {
        while (auto event = co_await sub->recv()) {
          const auto* asked = (*event)->kind.get_if<events::ReasoningRequested>();
          // Other events and other prompts are passed over, and the coroutine ends after one
          // answer.
          if (!asked || asked->prompt != "what?") continue;
          // The answer repeats the request's id, stream and correlation id to tie it to the
          // question. The closing true marks it as an error, so its text becomes the reason of the
          // failure instead of the step's answer.
          auto answer = events::Event::create(
                            asked->stream_id,
                            events::ReasoningAnswered{asked->request_id, asked->stream_id,
                                                      "channel broke", "terminal:terminal", true},
                            "reasoning_channel")
                            .with_correlation(*(*event)->correlation_id);
          (void)co_await bus->publish(std::move(answer));
          co_return;
        }
      },
      asio::detached);
  auto result = run_named(rt, "asks", "s-asks");
  // A failed ask doesn't end the run with an error as a failed tool step does: the run returns a
  // result, and success is false in it.
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->step_results.at("none"),
            (runtime::StepResult{"none", "ask:none",
                                 "[ask failed] step 'none' has no reasoning channel to answer it; "
                                 "set `channel:` on the step, configure a reasoning channel, or "
                                 "run under `kavo mcp serve` (ADR-0042)",
                                 0, false}));
  EXPECT_EQ(
      result->step_results.at("answered"),
      (runtime::StepResult{"answered", "ask:terminal", "[ask failed] channel broke", 1, false}));

  auto silent = run_named(rt, "silent", "s-silent");
  ASSERT_TRUE(silent.has_value()) << silent.error();
  // The step's output and the recorded event word the same timeout differently: the output carries
  // the full reason, while the event's answer is just "timeout", given by "orchestrator" and
  // marked as an error.
  EXPECT_EQ(silent->step_results.at("wait").output, "[ask failed] reasoning request timed out");
  auto answers = payloads<events::ReasoningAnswered>("s-silent");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.front().answer, "timeout");
  EXPECT_EQ(answers.front().answered_by, "orchestrator");
  EXPECT_TRUE(answers.front().is_error);
}

// The two steps share a level, so the sleep is still open work when the agent step fails. The
// run's error must be the agent's, and the closing event must repeat it.
TEST_F(PipelineStepsTest, AnAbortedRunStopsItsOtherStepsAndClosesTheRun) {
  project_.agents["w"] = config::AgentConfig{"w", {}, {}, {}, {}, {}, {}, {}};
  add_pipeline(R"(name: abort
steps:
  - id: agent
    agent: w
    task: "go"
  - id: slow
    tool: execute_shell_command
    args: {command: "sleep 30"}
)");
  auto rt = build();
  // run_named gives no PipelineCompleted, so this request goes to run_pipeline directly, with a
  // writer whose output is thrown away.
  auto request = PipelineRunRequest::make("abort", {});
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  util::StdoutWriter out(fd);
  auto result = run(run_pipeline(std::move(request), rt, out));
  ::close(fd);
  ASSERT_FALSE(result.has_value());
  // The provider has no reply scripted, so the model call fails.
  EXPECT_TRUE(result.error().starts_with("[agent] LLM call failed: ")) << result.error();
  // The request names no stream, so the closing event is looked for in the whole store.
  auto runs = run(store_->read_all(0, 10000));
  ASSERT_TRUE(runs.has_value());
  std::optional<events::PipelineCompleted> completed;
  for (const auto& event : *runs) {
    if (const auto* p = event.kind.get_if<events::PipelineCompleted>()) completed = *p;
  }
  ASSERT_TRUE(completed.has_value());
  EXPECT_FALSE(completed->success);
  EXPECT_EQ(completed->final_output, std::nullopt);
  EXPECT_EQ(completed->error, result.error());
}

// Both commands sit in one level and so can run at the same time. Each has its own sleep length,
// by which the helpers find its process.
TEST_F(PipelineStepsTest, AStoppedRunEndsTheCommandsItsStepsStarted) {
  project_.config.policy = config::PolicyConfig{true, {"sleep *"}, {}, {}};
  const std::string own = runtime::testing::marked_sleep_seconds();
  const std::string other = runtime::testing::marked_sleep_seconds();
  add_pipeline(
      "name: naps\nsteps:\n  - id: own\n    tool: execute_shell_command\n"
      "    args: {command: \"sleep " +
      own +
      "\"}\n"
      "  - id: other\n    tool: execute_shell_command\n"
      "    args: {command: \"sleep " +
      other + "\"}\n");
  auto rt = build();
  auto stop = std::make_shared<util::OneShot>();
  // The stop comes once both commands run, as a cancelled task's would.
  asio::co_spawn(
      runtime_.executor(),
      [stop, own, other]() -> asio::awaitable<void> {
        // Setting the stop before both processes exist could end the run with a command never
        // started, and the checks that they are gone would then prove nothing.
        co_await runtime::testing::until_sleep_runs(own);
        co_await runtime::testing::until_sleep_runs(other);
        stop->set();
      },
      asio::detached);
  auto request = PipelineRunRequest::make("naps", {});
  request.stream_id = "s-naps";
  auto result = run(run_pipeline(std::move(request), rt, util::stdout_writer(), stop));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kRunStopped);
  EXPECT_TRUE(runtime::testing::sleep_gone(own));
  EXPECT_TRUE(runtime::testing::sleep_gone(other));
}

}  // namespace
}  // namespace kavo::handlers

namespace kavo::handlers {
namespace {

// x and y wait for each other, so no order of levels exists. Both this and the unknown name are
// found before the run publishes its first event, which is why the whole store must still be empty
// at the end.
TEST_F(PipelineStepsTest, LookupAndLevellingErrorsPublishNothing) {
  add_pipeline(
      "name: b\nsteps:\n  - id: x\n    tool: write_memory\n    depends_on: [y]\n"
      "  - id: y\n    tool: write_memory\n    depends_on: [x]\n");
  add_pipeline("name: a\nsteps: []\n");
  auto rt = build();
  auto missing = run_named(rt, "zzz", "s1");
  ASSERT_FALSE(missing.has_value());
  // The names are listed in sorted order, though b was added before a.
  EXPECT_EQ(missing.error(), "pipeline 'zzz' not found. Available: a, b");
  auto cyclic = run_named(rt, "b", "s1");
  ASSERT_FALSE(cyclic.has_value());
  EXPECT_TRUE(cyclic.error().starts_with("failed to build execution plan: ")) << cyclic.error();
  auto all = run(store_->read_all(0, 1000));
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
}

}  // namespace
}  // namespace kavo::handlers

namespace kavo::handlers {
namespace {

using Answerer =
    std::function<asio::awaitable<void>(const events::Event&, const events::ReasoningRequested&)>;

// Answers the first ReasoningRequested it sees through `answer`, once.
void answer_first_request(asio::any_io_executor executor, const events::EventBusPtr& bus,
                          Answerer answer) {
  // Subscribing here rather than inside the coroutine means the subscription exists when this
  // function returns, so a run started afterwards can't publish its request too early to be heard.
  auto sub = std::make_shared<events::Subscription>(bus->subscribe());
  asio::co_spawn(
      executor,
      [sub, answer]() mutable -> asio::awaitable<void> {
        while (auto event = co_await sub->recv()) {
          const auto* asked = (*event)->kind.get_if<events::ReasoningRequested>();
          if (!asked) continue;
          // The loop's event variable keeps the event alive while the answer is awaited, so the
          // references passed here hold across its suspensions. The closure holds the answerer
          // itself, and so its captures, just as long.
          co_await answer(**event, *asked);
          co_return;
        }
      },
      asio::detached);
}

// Builds a successful answer: the closing false is the error mark. The request must carry a
// correlation id, since it is dereferenced here and copied to the answer.
events::Event answer_to(const events::Event& request, const events::ReasoningRequested& asked,
                        std::string text) {
  return events::Event::create(
             asked.stream_id,
             events::ReasoningAnswered{asked.request_id, asked.stream_id, std::move(text),
                                       "terminal:terminal", false},
             "reasoning_channel")
      .with_correlation(*request.correlation_id);
}

// No step depends on another, so the ask shares its level with ten writes, and their events can
// come in while it waits.
constexpr const char* kAskBesideTen = R"(name: crowd
steps:
  - id: ask
    ask: "go on?"
    channel: terminal
  - {id: m0, tool: write_memory, args: {key: k0, content: v}}
  - {id: m1, tool: write_memory, args: {key: k1, content: v}}
  - {id: m2, tool: write_memory, args: {key: k2, content: v}}
  - {id: m3, tool: write_memory, args: {key: k3, content: v}}
  - {id: m4, tool: write_memory, args: {key: k4, content: v}}
  - {id: m5, tool: write_memory, args: {key: k5, content: v}}
  - {id: m6, tool: write_memory, args: {key: k6, content: v}}
  - {id: m7, tool: write_memory, args: {key: k7, content: v}}
  - {id: m8, tool: write_memory, args: {key: k8, content: v}}
  - {id: m9, tool: write_memory, args: {key: k9, content: v}}
)";

TEST_F(PipelineStepsTest, AnAskAnswerIsTakenWhileTheRunFloodsItsCorrelationId) {
  add_pipeline(kAskBesideTen);
  // Five seconds instead of the default 300 ms leave the answer time to arrive, so a timeout
  // doesn't decide this test.
  auto rt = build(std::chrono::seconds(5));
  // The flood and the answer arrive in one go, as a store watcher hands over
  // another process's rows: twenty events of the run's correlation id, then
  // the answer. The answer is not in this store, so only the live wait can
  // take it.
  answer_first_request(
      runtime_.executor(), bus_,
      [bus = bus_](const events::Event& request,
                   const events::ReasoningRequested& asked) -> asio::awaitable<void> {
        // These events share the request's stream and correlation id but are not answers. The wait
        // has to pass over all twenty and still take the twenty-first.
        for (int i = 0; i < 20; ++i) {
          bus->deliver_from_store(std::make_shared<const events::Event>(
              events::Event::create(asked.stream_id, events::StepSkipped{"elsewhere", "noise"},
                                    "engine")
                  .with_correlation(*request.correlation_id)));
        }
        bus->deliver_from_store(
            std::make_shared<const events::Event>(answer_to(request, asked, "yes, go")));
        // Nothing in this body is awaited, so this co_return is what makes the lambda a coroutine.
        co_return;
      });
  auto result = run_named(rt, "crowd", "s-crowd");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->step_results.at("ask"),
            (runtime::StepResult{"ask", "ask:terminal", "yes, go", 1, true}));
  EXPECT_TRUE(result->success);
  // No failure answer was recorded for the request.
  EXPECT_TRUE(payloads<events::ReasoningAnswered>("s-crowd").empty());
}

TEST_F(PipelineStepsTest, AnAskAnswerAnotherProcessAppendedIsFoundByTheDeadline) {
  add_pipeline(R"(name: other
steps:
  - id: ask
    ask: "go on?"
    channel: terminal
)");
  auto rt = build();
  // A second connection to the same file, as another process holds; no
  // watcher runs, so the bus never hears of the answer.
  auto other = events::store::open_store(events::store::StoreBackend::Sqlite{dir_ / "events.db"});
  ASSERT_TRUE(other.has_value()) << other.error().message();
  answer_first_request(
      runtime_.executor(), bus_,
      [store = *other](const events::Event& request,
                       const events::ReasoningRequested& asked) -> asio::awaitable<void> {
        // The event needs a name because append() takes it by non-const reference, which a
        // temporary can't bind to.
        auto event = answer_to(request, asked, "from afar");
        (void)co_await store->append(event);
      });
  auto result = run_named(rt, "other", "s-other");
  ASSERT_TRUE(result.has_value()) << result.error();
  // The step succeeds with the answer's text although no event announced it, so the answer can
  // only have come from reading the store.
  EXPECT_EQ(result->step_results.at("ask"),
            (runtime::StepResult{"ask", "ask:terminal", "from afar", 1, true}));
  // Only the other process's answer: no "timeout" failure beside it.
  auto answers = payloads<events::ReasoningAnswered>("s-other");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.front().answer, "from afar");
}

// Runs the same pipeline twice, with and without a resume context. The tool's command creates a
// file, so the file tells whether the command really ran.
TEST_F(PipelineStepsTest, ANoResumeToolIsReplayedOnAResumedRunAndRunOtherwise) {
  config::ToolConfig mark{
      "mark",
      "leaves a mark",
      nlohmann::json::object(),
      std::nullopt,
      true,
      config::ImplementationConfig{config::ShellImplementation{"touch marked", 5}}};
  project_.tools.insert_or_assign("mark", mark);
  // The fresh run needs "touch *" allowed: without it the command could stop at an approval, and a
  // missing file would say nothing about replay.
  project_.config.policy = config::PolicyConfig{true, {"touch *"}, {}, {}};
  add_pipeline(R"(name: marks
steps:
  - id: m
    tool: mark
)");
  auto rt = build();
  const std::string note =
      R"({"note":"side-effect skipped during resume — tool 'mark' is marked no_resume","ok":true,"replayed":true})";
  struct Case {
    const char* stream;
    bool resumed;
  };
  for (const Case c : {Case{"s-resumed", true}, Case{"s-fresh", false}}) {
    SCOPED_TRACE(c.stream);
    // Clears what an earlier case may have left, so that the file speaks for this case alone.
    std::filesystem::remove(dir_ / "marked");
    auto request = PipelineRunRequest::make("marks", {});
    request.stream_id = c.stream;
    if (c.resumed) request.resume = ResumeContext{"parent", "m", {}, {}};
    auto result = run(run_pipeline(std::move(request), rt));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->step_results.at("m").success);
    EXPECT_EQ(std::filesystem::exists(dir_ / "marked"), !c.resumed);
    // The request is recorded in both cases, so a skipped command still leaves a request and a
    // completion; the replayed flag on the completion tells them apart.
    auto requested = payloads<events::ToolCallRequested>(std::string(c.stream) + ":step:m");
    EXPECT_EQ(requested.size(), 1u);
    auto done = completed(c.stream, "m");
    EXPECT_EQ(done.replayed, c.resumed);
    EXPECT_FALSE(done.is_error);
    if (c.resumed) {
      EXPECT_EQ(done.result, note);
      EXPECT_EQ(result->step_results.at("m").output, note);
    }
  }
}

// Writes a long text in one step and reads it back in the next, to tell the shortened copy in the
// event from the arguments the tool received.
TEST_F(PipelineStepsTest, LongArgumentsAreCutInTheRequestEventOnly) {
  // The argument text starts with {"content":" (12 bytes), so the "é" takes
  // bytes 199 and 200: a cut at 200 bytes would split it.
  const std::string content = std::string(187, 'x') + "é" + std::string(100, 'y');
  add_pipeline((std::string(R"(name: long
steps:
  - id: w
    tool: write_memory
    args: {key: k, content: ")") +
                content + R"("}
  - id: r
    tool: read_memory
    args: {key: k}
    depends_on: [w]
)")
                   .c_str());
  auto rt = build();
  auto result = run_named(rt, "long", "s-long");
  ASSERT_TRUE(result.has_value()) << result.error();
  // The tool got the whole text: it reads back whole.
  EXPECT_EQ(result->step_results.at("r").output, content);
  auto requested = payloads<events::ToolCallRequested>("s-long:step:w");
  ASSERT_EQ(requested.size(), 1u);
  const std::string whole = R"({"content":")" + content + R"(","key":"k"})";
  // The cut moves back to the start of a character: 12 bytes of opening plus 187 x's make 199, and
  // the two-byte "é" after them is dropped whole. "content" comes before "key" here although the
  // pipeline lists key first, as the arguments are written with sorted keys.
  EXPECT_EQ(requested.front().arguments, whole.substr(0, 199));
}

}  // namespace
}  // namespace kavo::handlers
