/*
 * Forks recorded pipeline runs at a chosen step and checks that frozen steps reuse the parent's
 * outputs while the rest run again on a new stream. A parent is made either by running a pipeline
 * or by appending its events by hand; resume then reads it back from the log, and the tests
 * compare the outcome with the events written. Run-level events sit on the run's own stream, and
 * the details of tool and agent steps on streams named like parent:step:a. Parent and fork share
 * the fixture's store, so a parent has to be fully recorded before it is resumed.
 */
#include "handlers/resume_pipeline.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "handlers/pipeline_fixture.hpp"
#include "store/refusing_log.hpp"

namespace kavo::handlers {
namespace {

namespace asio = boost::asio;
using Ids = std::vector<std::string>;

// a and b feed c; m after c calls the no_resume tool `mark`.
constexpr const char* kChain = R"(name: chain
inputs: [{name: v}]
steps:
  - {id: a, tool: execute_shell_command, args: {command: "printf 'a:${inputs.v}'"}}
  - {id: b, tool: execute_shell_command, args: {command: "printf b"}, depends_on: [a]}
  - {id: c, tool: execute_shell_command, args: {command: "printf 'c after ${steps.b.output}'"}, depends_on: [b]}
  - {id: m, tool: mark, depends_on: [c]}
output:
  step: c
)";

// An ask step whose answer the next step prints.
constexpr const char* kAsking = R"(name: asking
inputs: [{name: v}]
steps:
  - {id: q, ask: "how many?", channel: terminal}
  - {id: after, tool: execute_shell_command, args: {command: "printf 'got ${steps.q.output}'"}, depends_on: [q]}
)";

// A frozen agent step and a frozen tool step, both read by c.
constexpr const char* kPair = R"(name: pair
inputs: [{name: v}]
steps:
  - {id: a, agent: w, task: t}
  - {id: b, tool: write_memory, args: {key: k, content: v}}
  - {id: c, tool: execute_shell_command, args: {command: "printf '[${steps.a.output}|${steps.b.output}]'"}, depends_on: [a, b]}
)";

// Registers the three pipelines together with the tool and agent they name. A test that swaps
// store_ or bus_ does so before calling build(), so that the runtime is made with the new ones.
class ResumePipelineTest : public testing::PipelineFixture {
 public:
  void SetUp() override {
    PipelineFixture::SetUp();
    // The two patterns match the commands used here: printf in the YAML steps and the touch behind
    // mark.
    project_.config.policy = config::PolicyConfig{true, {"printf *", "touch *"}, {}, {}};
    // mark leaves a file behind when it runs, so a test can tell from the disk whether the tool
    // was really called.
    project_.tools.insert_or_assign(
        "mark", config::ToolConfig{"mark", "", nlohmann::json::object(), std::nullopt, true,
                                   config::ImplementationConfig{
                                       config::ShellImplementation{"touch marked", std::nullopt}}});
    project_.agents["w"] = config::AgentConfig{"w", {}, {}, {}, {}, {}, {}, {}};
    add_pipeline(kChain);
    add_pipeline(kAsking);
    add_pipeline(kPair);
  }

  // A self-contained run; its stream.
  std::string parent_run(const runtime::Runtime& rt, const std::string& pipeline) {
    // EXPECT is used because ASSERT needs a function returning void. A failed run yields an empty
    // string, so callers check for that before they read the stream.
    auto result = run_request(PipelineRunRequest::make(pipeline, {{"v", "1"}}), rt);
    EXPECT_TRUE(result.has_value()) << result.error();
    return result ? result->stream_id : std::string();
  }

  // Waits for the fork to finish with the default writer and callback. The test of refused rows
  // calls resume_pipeline directly instead, because it needs the stream id of a fork that failed.
  std::expected<ResumeOutcome, std::string> resume(const runtime::Runtime& rt,
                                                   const std::string& parent,
                                                   const std::string& fork) {
    return run(resume_pipeline(rt, parent, fork));
  }

  // Counts events across streams. An equal count before and after a failed resume shows that
  // nothing was written, even to a fork stream whose id the test never learns.
  std::size_t all_events() {
    auto all = run(store_->read_all(0, 1'000'000));
    EXPECT_TRUE(all.has_value());
    return all ? all->size() : 0;
  }

  // Answers every ReasoningRequested with `answer` while `sub` lives.
  std::shared_ptr<events::Subscription> answer_all(std::string answer) {
    // The subscription exists before the caller starts the run that asks, so the coroutine need
    // not have had its first turn by then.
    auto sub = std::make_shared<events::Subscription>(bus_->subscribe());
    asio::co_spawn(
        runtime_.executor(),
        [sub, bus = bus_, answer]() -> asio::awaitable<void> {
          while (auto event = co_await sub->recv()) {
            const auto* asked = (*event)->kind.get_if<events::ReasoningRequested>();
            if (!asked) continue;
            // The reply repeats the request's id and stream and takes over its correlation, which
            // must therefore be set. The last field is false for a usable answer; the p-err stream
            // below uses true for an error.
            auto reply =
                events::Event::create(asked->stream_id,
                                      events::ReasoningAnswered{asked->request_id, asked->stream_id,
                                                                answer, "terminal:terminal", false},
                                      "reasoning_channel")
                    .with_correlation(*(*event)->correlation_id);
            (void)co_await bus->publish(std::move(reply));
          }
        },
        asio::detached);
    return sub;
  }
};

// Forking chain at c freezes a and b and runs c and m again, which covers a copied step, an
// executed one and a replayed one in a single fork.
TEST_F(ResumePipelineTest, ForkCopiesFrozenStepsAndRunsTheRest) {
  auto rt = build();
  const std::string parent = parent_run(rt, "chain");
  ASSERT_FALSE(parent.empty());
  // The parent ran mark for real and left the file, so it is removed here; otherwise the later
  // check could not tell the parent's call from one made by the fork.
  std::filesystem::remove(dir_ / "marked");
  // Both streams are read before the fork, as the reference for the copies and for the check that
  // the parent did not change.
  const auto parent_events = read(parent);
  const auto parent_a = read(parent + ":step:a");

  auto outcome = resume(rt, parent, "c");
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->frozen_steps, (Ids{"a", "b"}));
  EXPECT_TRUE(outcome->result.success);
  // b's recorded output "b" fills ${steps.b.output} in c's command, giving "c after b" although b
  // did not run again.
  EXPECT_EQ(outcome->result.final_output, "c after b");
  // Zero iterations marks a result that was taken over, not computed.
  EXPECT_EQ(outcome->result.step_results.at("a").iterations, 0u);
  // The no_resume tool is replayed, not run.
  EXPECT_EQ(
      outcome->result.step_results.at("m").output,
      R"({"note":"side-effect skipped during resume — tool 'mark' is marked no_resume","ok":true,"replayed":true})");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "marked"));

  const std::string fork = outcome->stream_id;
  const auto seen = kinds(fork);
  // After the three run-level events come a start and a completion marker for a, then the same for
  // b. The frozen steps are thus written out before c starts.
  const Ids opening = {"PipelineRequested",    "ResumeForked",          "WorkflowStarted",
                       "WorkflowNodeStarted",  "WorkflowNodeCompleted", "WorkflowNodeStarted",
                       "WorkflowNodeCompleted"};
  // Keeps the slice below within range, and shows that more follows the frozen steps.
  ASSERT_GT(seen.size(), opening.size());
  EXPECT_EQ(Ids(seen.begin(), seen.begin() + opening.size()), opening);
  // The run closes its shell session after its closing events.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], "PipelineCompleted");
  EXPECT_EQ(seen.back(), "ShellSessionClosed");
  // The count is 4, the two frozen steps plus the two run again.
  EXPECT_EQ(payloads<events::WorkflowStarted>(fork).front(),
            (events::WorkflowStarted{"pipeline: chain (resumed)", 4}));
  EXPECT_EQ(payloads<events::PipelineRequested>(fork).front(),
            (events::PipelineRequested{"chain", {{"v", "1"}}}));
  const auto forked = payloads<events::ResumeForked>(fork).front();
  EXPECT_EQ(forked.parent_stream_id, parent);
  EXPECT_EQ(forked.fork_at_step, "c");
  EXPECT_EQ(forked.parent_correlation_id, *parent_events.front().correlation_id);
  // The start marker keeps the description the step recorded.
  EXPECT_EQ(payloads<events::WorkflowNodeStarted>(fork).front(),
            (events::WorkflowNodeStarted{"a", "tool=execute_shell_command"}));

  // Copies: kind, source and time kept; id, stream and correlation new.
  const auto copies = read(fork + ":step:a");
  // The loop indexes both vectors with one counter, so it must stop here if their lengths differ.
  ASSERT_EQ(copies.size(), parent_a.size());
  // The copies must share the correlation of the fork's first event, which ties the step streams
  // to the new run.
  const auto new_correlation = read(fork).front().correlation_id;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(copies[i].kind, parent_a[i].kind);
    EXPECT_EQ(copies[i].source, parent_a[i].source);
    EXPECT_EQ(copies[i].timestamp, parent_a[i].timestamp);
    EXPECT_NE(copies[i].id, parent_a[i].id);
    EXPECT_EQ(copies[i].correlation_id, new_correlation);
    EXPECT_NE(copies[i].correlation_id, parent_a[i].correlation_id);
  }
  // The parent is untouched and still verifies.
  EXPECT_EQ(read(parent), parent_events);
  EXPECT_TRUE(run(store_->verify_chain(parent)).has_value());

  // Two forks of one parent are independent; a fork of a fork works too.
  auto second = resume(rt, parent, "c");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(second->stream_id, fork);
  EXPECT_NE(read(second->stream_id).front().correlation_id, new_correlation);
  EXPECT_EQ(payloads<events::ResumeForked>(second->stream_id).front().parent_correlation_id,
            forked.parent_correlation_id);
  // In this parent a and b exist just as copies, while c really ran. Freezing all three shows that
  // copied events serve as a source as well as original ones.
  auto again = resume(rt, fork, "m");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->frozen_steps, (Ids{"a", "b", "c"}));
  // The pipeline's output is step c, which is frozen this time, so the final output comes from a
  // recorded result.
  EXPECT_EQ(again->result.final_output, "c after b");
}

TEST_F(ResumePipelineTest, FrozenOutputsComeFromTheLastTerminalEvent) {
  auto rt = build();
  // A parent recorded by hand: a's last final reply is empty, b's result too.
  auto parent_of = [&](const std::string& stream, bool with_details) {
    // The recorded inputs are empty although pair declares v; none of its steps reads v.
    append(stream, events::PipelineRequested{"pair", {}});
    // Successful completion markers let a and b count as frozen. Whether an output can be found
    // for them is a separate matter, which the bare parent tests.
    for (const char* id : {"a", "b"}) append(stream, events::WorkflowNodeCompleted{id, true});
    if (!with_details) return;
    const std::string a = stream + ":step:a";
    append(a, events::LlmCallCompleted{llm::Message::assistant("first", {}), false, std::nullopt,
                                       "first"});
    // The later reply wins over "first" even though its text is empty, and neither "not this" nor
    // the tool result appended next stands in for it.
    append(a, events::LlmCallCompleted{llm::Message::assistant("", {}), false, std::nullopt,
                                       "not this"});
    append(a, events::ToolCallCompleted{"c1", "tool text", "tool text", false, 1, false});
    // For a tool step, an empty result does give way to the preview text.
    append(stream + ":step:b", events::ToolCallCompleted{"c2", "", "the preview", false, 1, false});
  };
  parent_of("p-details", true);
  parent_of("p-bare", false);

  auto outcome = resume(rt, "p-details", "c");
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // a contributes the empty string and b "the preview", so '[${steps.a.output}|${steps.b.output}]'
  // prints as "[|the preview]".
  EXPECT_EQ(outcome->result.step_results.at("c").output, "[|the preview]");

  // Taken after the successful fork, whose own events would otherwise upset the comparison.
  const std::size_t before = all_events();
  auto bare = resume(rt, "p-bare", "c");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error(),
            "could not reconstruct output for frozen step 'a' from parent stream — no terminal "
            "LlmCallCompleted (agent step) or ToolCallCompleted (tool step) event found");
  // Outputs are reconstructed before the fork's first event is appended, so this failure leaves no
  // half-made stream.
  EXPECT_EQ(all_events(), before);
}

// A fork the log refuses part-way (a row a trigger will not take) ends with
// its error, and its stream is recorded failed rather than left running; a
// fork whose failed end is refused too says so, as any lost write is said.
TEST_F(ResumePipelineTest, AForkThatFailsPartWayIsRecordedFailedNotLeftRunning) {
  // The parent is recorded through the plain store, because the refusing one would reject its
  // PipelineCompleted in the second case.
  const std::string parent = parent_run(build(), "chain");
  ASSERT_FALSE(parent.empty());
  const events::store::StoreError refusal =
      events::store::StoreError::connection("refused by a trigger");
  // refused holds the event kinds the log rejects, and rows the kinds that should remain on the
  // fork's stream. With ResumeForked refused, PipelineRequested is already written and the closing
  // PipelineCompleted follows it.
  struct Case {
    const char* name;
    std::set<std::string> refused;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases{
      {"a row refused", {"ResumeForked"}, {"PipelineRequested", "PipelineCompleted"}},
      {"its end refused too", {"ResumeForked", "PipelineCompleted"}, {"PipelineRequested"}},
  };
  // Each case wraps this saved store; wrapping store_ itself would carry the first case's refusals
  // into the second.
  const auto base = store_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<events::store::testing::RefusingLog>(base, c.refused, refusal);
    bus_ = std::make_shared<events::EventBus>(store_);
    auto rt = build();
    std::string fork;
    ::testing::internal::CaptureStderr();
    // The callback is how the test learns the fork's stream id, since a failed outcome holds an
    // error string and no stream_id.
    auto outcome = run(resume_pipeline(rt, parent, "c", util::stdout_writer(), nullptr,
                                       [&fork](const std::string& stream) { fork = stream; }));
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "failed to append event: " + refusal.message());
    ASSERT_FALSE(fork.empty());
    EXPECT_EQ(kinds(fork), c.rows);
    // Every refused kind must be reported on stderr with the fork's stream, so the second case
    // expects two messages.
    for (const auto& kind : c.refused) {
      EXPECT_NE(said.find("kavo: could not record " + kind + " on stream '" + fork +
                          "': refused by a trigger; the run is not recorded as a success\n"),
                std::string::npos)
          << said;
    }
    const auto completed = payloads<events::PipelineCompleted>(fork);
    // With its closing event refused too, the fork has no PipelineCompleted row to compare.
    if (c.refused.contains("PipelineCompleted")) continue;
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed.front(),
              (events::PipelineCompleted{"chain", false, std::nullopt, outcome.error()}));
  }
}

TEST_F(ResumePipelineTest, AnAnsweredAskStepCanBeFrozenAgainAndAgain) {
  auto rt = build();
  auto answering = answer_all("42");
  const std::string parent = parent_run(rt, "asking");
  // The parent is finished, and the forks below must get their answer from the log, not from a new
  // reply.
  answering.reset();
  ASSERT_FALSE(parent.empty());

  auto first = resume(rt, parent, "after");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->result.step_results.at("after").output, "got 42");
  // The answer sits between q's markers, caused by the new start marker; the
  // request is not asked again.
  const auto fork = read(first->stream_id);
  EXPECT_TRUE(payloads<events::ReasoningRequested>(first->stream_id).empty());
  // q is the sole frozen step, so the first start marker on the fork belongs to it, and the next
  // two events are its answer and its completion.
  auto started = std::ranges::find_if(fork, [](const events::Event& e) {
    return e.kind.get_if<events::WorkflowNodeStarted>() != nullptr;
  });
  ASSERT_NE(started, fork.end());
  const auto& copy = *(started + 1);
  ASSERT_NE(copy.kind.get_if<events::ReasoningAnswered>(), nullptr);
  EXPECT_EQ(copy.kind.get_if<events::ReasoningAnswered>()->answer, "42");
  EXPECT_EQ(copy.causation_id, started->id);
  EXPECT_EQ(copy.source, "reasoning_channel");
  EXPECT_NE((started + 2)->kind.get_if<events::WorkflowNodeCompleted>(), nullptr);

  // The first fork holds an answer but no ReasoningRequested, so this resume has to find q's
  // answer through the copied event alone.
  auto second = resume(rt, first->stream_id, "after");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->result.step_results.at("after").output, "got 42");

  // A step that completed while its only answer was an error cannot be frozen.
  auto w = events::Event::create("p-err", events::WorkflowNodeStarted{"q", "ask"}, "engine");
  auto asked = events::Event::create(
                   "p-err", events::ReasoningRequested{"r1", "p-err", "how many?", "terminal"},
                   "orchestrator")
                   .with_causation(w.id);
  auto answered = events::Event::create(
      "p-err", events::ReasoningAnswered{"r1", "p-err", "broke", "terminal:terminal", true},
      "reasoning_channel");
  append("p-err", events::PipelineRequested{"asking", {}});
  for (auto* event : {&w, &asked, &answered}) ASSERT_TRUE(run(store_->append(*event)).has_value());
  // The step is marked successful, so the refusal below rests on the error answer and not on the
  // completion check.
  append("p-err", events::WorkflowNodeCompleted{"q", true});
  const std::size_t before = all_events();
  auto failed = resume(rt, "p-err", "after");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            "could not reconstruct output for frozen ask step 'q' from parent stream — no "
            "answered ReasoningRequested found");
  EXPECT_EQ(all_events(), before);
}

}  // namespace
}  // namespace kavo::handlers
