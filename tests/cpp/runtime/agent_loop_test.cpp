/*
 * Runs agent_step_loop against scripted model replies and a fake executor, while the catalogue,
 * policy engine and orchestrator are real. Replies must be queued on provider_ before loop() is
 * called. The loop then takes them in order, judges the tool calls, passes the permitted ones to
 * the executor and feeds the results into the next request. Tests check four traces of this: the
 * returned StepResult, the events on the run stream and its step stream, the requests the provider
 * saw, and the calls the executor received. Tables share one fixture, so cases clear the executor
 * where it matters and mostly pick their own run stream.
 */
#include "runtime/agent_loop.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "runtime/runtime_fixture.hpp"

namespace kavo::runtime {
namespace {

using llm::Message;
using llm::ToolCallInfo;

const std::string kRun = "pipeline-p-1";
// A step's stream is the run stream's id, then ":step:", then the step id. This constant must
// therefore agree with kRun and with the step_id "s1" set in input().
const std::string kStepStream = "pipeline-p-1:step:s1";

using Outcome = ToolOutcome;
Outcome ok(std::string text) {
  return ToolOutcome::success(std::move(text));
}
Outcome failed(std::string text) {
  return ToolOutcome::failure(std::move(text));
}

// Runs nothing: answers each tool by name from a table and records the calls.
class FakeExecutor final : public ActionExecutor {
 public:
  // Keyed by tool name alone, so two calls of one tool within a step get the same answer, whatever
  // their arguments.
  std::map<std::string, Outcome> outcomes;
  std::vector<std::pair<std::string, std::string>> calls;

  // The context and the judged intention are ignored, so these tests see only the name and
  // arguments the loop passed on. The strings are taken by value because the coroutine may start
  // after the caller's temporaries are gone.
  boost::asio::awaitable<ToolOutcome> execute(std::string name, std::string arguments,
                                              const ToolCallContext&,
                                              std::optional<engine::tools::Intention>) override {
    calls.emplace_back(name, arguments);
    auto it = outcomes.find(name);
    // A tool without an entry still succeeds, with "ran <name>". Tests that don't care about the
    // output can therefore leave the table empty and still tell which tool ran.
    co_return it == outcomes.end() ? ok("ran " + name) : it->second;
  }
};

config::ToolConfig tool_config(std::string name, config::ImplementationConfig impl,
                               bool no_resume = false) {
  config::ToolConfig t;
  t.name = name;
  t.description = "d";
  t.parameters = nlohmann::json::object();
  t.no_resume = no_resume;
  t.implementation = std::move(impl);
  return t;
}

class AgentLoopTest : public testing::StoreBusFixture {
 public:
  void SetUp() override {
    StoreBusFixture::SetUp();
    auto catalog = engine::tools::builtin_tool_catalog();
    config::ImplementationConfig shell{config::ShellImplementation{"echo hi ${args.who}", {}}};
    config::ImplementationConfig http{config::HttpImplementation{}};
    // The trailing true marks greet as no_resume, which the resumed-run case depends on. fetch has
    // an HTTP implementation, which is what makes it count against the web rate limit.
    catalog.insert_declarative("greet",
                               engine::tools::declarative_tool(tool_config("greet", shell, true)));
    catalog.insert_declarative("fetch",
                               engine::tools::declarative_tool(tool_config("fetch", http)));
    catalog_ = std::make_shared<const engine::tools::ToolCatalog>(std::move(catalog));
    // Gives shell commands three possible fates: "echo ..." is allowed, "rm ..." is denied, and
    // anything else, such as "ls", needs an approval that nobody here can give.
    config::PolicyConfig policy{true, {"echo *"}, {"rm *"}, {}};
    auto engine = std::make_shared<const policy::PolicyEngine>(policy);
    auto rules = std::make_shared<const esaa::OrchestratorRules>(
        esaa::OrchestratorRules::make({}, engine, dir_));
    orchestrator_ = std::make_shared<const esaa::Orchestrator>(rules, bus_);
    executor_ = std::make_shared<FakeExecutor>();
  }

  // Builds a fresh input on each call, with new memory and a new correlation id, but on the
  // fixture's shared provider, store, bus and executor. No rate limiter or agent policy is set;
  // cases that need them add their own.
  AgentStepInput input() {
    AgentStepInput in;
    in.step_id = "s1";
    in.agent.name = "a";
    // "no_such_tool" is listed on purpose without a catalogue entry, and read_memory is left out
    // on purpose. The tests expect a call to either one to be refused.
    in.agent.tools = {"execute_shell_command", "write_memory", "greet", "fetch", "no_such_tool"};
    in.task = "do it";
    in.provider = provider_;
    in.orchestrator = orchestrator_;
    in.bus = bus_;
    in.store = store_;
    in.executor = executor_;
    in.memory = engine::tools::RunMemory::create(bus_);
    in.catalog = catalog_;
    in.run_stream_id = kRun;
    in.working_dir = dir_.string();
    in.correlation_id = util::Uuid::new_v4();
    return in;
  }

  std::expected<StepResult, std::string> loop(AgentStepInput in) {
    return run(agent_step_loop(std::move(in)));
  }

  std::vector<std::string> kinds(const std::string& stream) {
    std::vector<std::string> out;
    for (const auto& e : read(stream)) out.emplace_back(e.kind.type_name());
    return out;
  }

  // Reads kStepStream only, so it suits tests that keep the run id from input(). Tests that change
  // run_stream_id must read their own step stream.
  std::vector<events::ToolCallCompleted> completions() {
    std::vector<events::ToolCallCompleted> out;
    for (const auto& e : read(kStepStream)) {
      if (auto* c = e.kind.get_if<events::ToolCallCompleted>()) out.push_back(*c);
    }
    return out;
  }

  engine::tools::ToolCatalogPtr catalog_;
  std::shared_ptr<const esaa::Orchestrator> orchestrator_;
  std::shared_ptr<FakeExecutor> executor_;
};

ToolCallInfo shell(std::string id, std::string command) {
  // Building the arguments with dump() escapes quotes and backslashes in the command, so the text
  // is valid JSON whatever the command holds.
  return {std::move(id), "execute_shell_command", nlohmann::json{{"command", command}}.dump()};
}

// All three calls arrive in one reply, so the step takes two model calls, not four, and the result
// reports 2 iterations.
TEST_F(AgentLoopTest, ThreeToolCallsThenAnAnswer) {
  provider_->push_calls({shell("c1", "echo a"),
                         shell("c2", "echo b"),
                         {"c3", "write_memory", R"({"key":"k","content":"v"})"}});
  provider_->push_text("done");
  auto result = loop(input());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, (StepResult{"s1", "a", "done", 2, true}));

  // Each ToolCallCompleted comes before the next ToolCallRequested: the calls of one reply run one
  // after another, in the order the model gave them.
  const std::vector<std::string> step = {
      "LlmCallStarted",    "LlmCallCompleted",  "ToolCallRequested", "ToolCallCompleted",
      "ToolCallRequested", "ToolCallCompleted", "ToolCallRequested", "ToolCallCompleted",
      "LlmCallStarted",    "LlmCallCompleted"};
  EXPECT_EQ(kinds(kStepStream), step);
  auto events = read(kStepStream);
  for (const auto& e : events) EXPECT_EQ(e.source, "engine");
  // First iteration, two messages, 27 characters: the default system prompt "You are the 'a'
  // agent." has 22 and the task "do it" has 5.
  EXPECT_EQ(events[0].kind, events::EventKind(events::LlmCallStarted{1, 2, 22 + 5}));
  EXPECT_EQ(events[2].kind, events::EventKind(events::ToolCallRequested{
                                "execute_shell_command", R"({"command":"echo a"})", "c1"}));
  std::vector<std::string> ids;
  for (const auto& c : completions()) ids.push_back(c.call_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c2", "c3"}));

  auto run_events = read(kRun);
  ASSERT_FALSE(run_events.empty());
  // Only the first and last events are compared, because the orchestrator's events for the judged
  // calls lie between them on the run stream.
  EXPECT_EQ(run_events.front().kind,
            events::EventKind(events::WorkflowNodeStarted{"s1", "agent=a, task=\"do it\""}));
  EXPECT_EQ(run_events.back().kind, events::EventKind(events::WorkflowNodeCompleted{"s1", true}));

  auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // input() sets neither value, so these are the defaults a request gets.
  EXPECT_EQ(requests[0].temperature, 0.7f);
  EXPECT_EQ(requests[0].max_tokens, 4096u);
  std::vector<std::string> offered;
  for (const auto& t : requests[0].tools) offered.push_back(t.name);
  EXPECT_EQ(offered,
            (std::vector<std::string>{"execute_shell_command", "write_memory", "greet", "fetch"}));
  // The second context holds the three results after the reply, in order.
  const auto& second = requests[1].messages;
  // System prompt, task, the assistant's reply with its calls, then three results at indexes 3 to
  // 5.
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second[3], Message::tool_result("c1", "ran execute_shell_command"));
  EXPECT_EQ(second[5], Message::tool_result("c3", "ran write_memory"));
}

TEST_F(AgentLoopTest, LimitsPromptsAndPreviews) {
  // Iteration limit 0: only the start is recorded.
  auto in = input();
  in.agent.max_iterations = 0;
  auto none = loop(in);
  // Running out of iterations is a result and not an error: the step returns a value whose last
  // field is false, and no WorkflowNodeCompleted follows.
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none,
            (StepResult{"s1", "a", "[max iterations (0) reached without final answer]", 0, false}));
  EXPECT_EQ(kinds(kRun), std::vector<std::string>{"WorkflowNodeStarted"});
  EXPECT_TRUE(provider_->requests().empty());

  struct Case {
    std::optional<std::string> system_prompt;
    std::string deps;
    Message system;
    Message user;
  };
  // An absent system prompt is replaced by the default naming the agent, while an empty one is
  // kept as an empty system message. The context separator appears only when there is dependency
  // output to put after it.
  const Case cases[] = {
      {std::nullopt, "", Message::system("You are the 'a' agent."), Message::user("do it")},
      {"", "## Output from step 'x':\nout\n\n", Message::system(""),
       Message::user(
           "do it\n\n---\nContext from previous steps:\n## Output from step 'x':\nout\n\n")},
  };
  for (const auto& c : cases) {
    auto in = input();
    in.run_stream_id = "pipeline-p-" + std::to_string(provider_->requests().size());
    in.agent.system_prompt = c.system_prompt;
    in.dependency_context = c.deps;
    provider_->push_text("ok");
    ASSERT_TRUE(loop(in).has_value());
    const auto requests = provider_->requests();
    const auto& messages = requests.back().messages;
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], c.system);
    EXPECT_EQ(messages[1], c.user);
  }

  // Previews are cut before a character that straddles the limit; the call and the
  // model's context keep the whole texts.
  const std::string task = std::string(79, 't') + "\xC3\xA9";
  // The two-byte character fills bytes 100 and 101, so a cut at 100 would split it and the preview
  // stops at 99. The task does the same around byte 80.
  const std::string content = std::string(99, 'c') + "\xC3\xA9";
  // The preview is cut from the JSON text, not from the bare command. The opening {"command":"
  // takes 12 bytes, "echo " 5 and the x's 182, which makes 199, so the two-byte character
  // straddles byte 200.
  const std::string command = "echo " + std::string(182, 'x') + "\xC3\xA9" + std::string(300, 'y');
  executor_->outcomes["execute_shell_command"] = ok(std::string(199, 'r') + "\xC3\xA9");
  provider_->push_calls({shell("p1", command)}, content);
  provider_->push_text("fin");
  in = input();
  in.run_stream_id = "pipeline-previews";
  in.task = task;
  ASSERT_TRUE(loop(in).has_value());
  auto run_events = read("pipeline-previews");
  EXPECT_EQ(run_events.front().kind.get_if<events::WorkflowNodeStarted>()->description,
            "agent=a, task=\"" + std::string(79, 't') + "\"");
  auto step_events = read("pipeline-previews:step:s1");
  EXPECT_EQ(step_events[1].kind.get_if<events::LlmCallCompleted>()->content_preview,
            std::string(99, 'c'));
  const auto& requested = *step_events[2].kind.get_if<events::ToolCallRequested>();
  EXPECT_EQ(requested.arguments.size(), 199u);
  const std::string whole = nlohmann::json{{"command", command}}.dump();
  EXPECT_EQ(executor_->calls.back().second, whole);
  const auto& completed = *step_events[3].kind.get_if<events::ToolCallCompleted>();
  EXPECT_EQ(completed.result_preview, std::string(199, 'r'));
  // The event carries the full result of 199 + 2 bytes next to its shortened preview.
  EXPECT_EQ(completed.result.size(), 201u);
}

TEST_F(AgentLoopTest, EachObservationWithItsErrorFlag) {
  struct Case {
    std::string name;
    ToolCallInfo call;
    std::optional<Outcome> outcome;  // the executor's, when it runs
    std::string result;
    bool is_error;
    bool executed;
  };
  // The error flag follows what happened, not how the text looks: a successful result that begins
  // with "[denied" stays a success. Every refusal becomes an error observation without reaching
  // the executor.
  const Case cases[] = {
      {"success", shell("a", "echo ok"), ok("fine"), "fine", false, true},
      {"success that looks like a denial", shell("a", "echo ok"), ok("[denied by the file] text"),
       "[denied by the file] text", false, true},
      {"executor failure", shell("a", "echo ok"), failed("boom"), "[tool error] boom", true, true},
      {"denied by policy", shell("a", "rm -rf x"), std::nullopt,
       "[denied by policy] Command matches deny rule: rm *", true, false},
      {"no approval channel", shell("a", "ls"), std::nullopt,
       "[requires approval but no approval handler configured]", true, false},
      {"tool not offered to the agent",
       {"a", "read_memory", R"({"key":"k"})"},
       std::nullopt,
       "[tool error] tool 'read_memory' is not available to agent 'a'",
       true,
       false},
      {"listed but unknown",
       {"a", "no_such_tool", "{}"},
       std::nullopt,
       "[tool error] tool 'no_such_tool' is not available to agent 'a'",
       true,
       false},
  };
  for (const auto& c : cases) {
    executor_->calls.clear();
    executor_->outcomes.clear();
    if (c.outcome) executor_->outcomes[c.call.name] = *c.outcome;
    provider_->push_calls({c.call});
    // A second reply is needed in every case, since a refused or failed call does not end the
    // step: the model is asked again with the observation in its context.
    provider_->push_text("end");
    auto in = input();
    // Each case makes two requests, so the suffix runs 0, 2, 4 and so on. Every case gets its own
    // streams, which is why exactly one completion can be expected below.
    in.run_stream_id = "pipeline-" + std::to_string(provider_->requests().size());
    ASSERT_TRUE(loop(in).has_value()) << c.name;
    std::vector<events::ToolCallCompleted> done;
    for (const auto& e : read(in.run_stream_id + ":step:s1")) {
      if (auto* d = e.kind.get_if<events::ToolCallCompleted>()) done.push_back(*d);
    }
    ASSERT_EQ(done.size(), 1u) << c.name;
    EXPECT_EQ(done[0].result, c.result) << c.name;
    EXPECT_EQ(done[0].is_error, c.is_error) << c.name;
    EXPECT_FALSE(done[0].replayed) << c.name;
    EXPECT_EQ(executor_->calls.size(), c.executed ? 1u : 0u) << c.name;
  }
}

TEST_F(AgentLoopTest, RefusalsBeforeJudgingExecuteNothing) {
  struct Case {
    std::string name;
    std::vector<ToolCallInfo> calls;
    bool resumed = false;
    config::RateLimitConfig limits;
    std::optional<config::PolicyConfig> agent_policy;
    std::vector<std::string> results;
    std::size_t executed;
    bool judged;  // orchestrator events on the run stream
  };
  // Compared byte for byte, so the key order matters as well as the wording.
  const std::string replay =
      R"({"note":"side-effect skipped during resume — tool 'greet' is marked no_resume","ok":true,"replayed":true})";
  // In the limits, the first number is for shell commands and the second for web requests. With
  // {0, 1} the second fetch is refused but the shell command still runs, so a shell limit of 0
  // means no limit. An agent policy can only tighten here: its deny rule wins over the project's
  // "echo *", and a disabled one demands approval even for an allowed command.
  const Case cases[] = {
      {"resumed run, no_resume tool",
       {{"g", "greet", R"({"who":"x"})"}},
       true,
       {},
       std::nullopt,
       {replay},
       0,
       false},
      {"shell rate limit",
       {shell("1", "echo a"), shell("2", "echo b")},
       false,
       {1, 0},
       std::nullopt,
       {"ran execute_shell_command",
        "[denied by policy] rate limit exceeded: 1 shell commands per minute"},
       1,
       true},
      {"web rate limit",
       {{"1", "fetch", "{}"}, {"2", "fetch", "{}"}, shell("3", "echo c")},
       false,
       {0, 1},
       std::nullopt,
       {"ran fetch", "[denied by policy] rate limit exceeded: 1 web requests per minute",
        "ran execute_shell_command"},
       2,
       true},
      {"agent policy denies what the project allows",
       {shell("1", "echo secret")},
       false,
       {},
       config::PolicyConfig{true, {"*"}, {"echo secret*"}, {}},
       {"[denied by policy] Command matches deny rule: echo secret*"},
       0,
       true},
      {"disabled agent policy gates every shell command",
       {shell("1", "echo a")},
       false,
       {},
       config::PolicyConfig{false, {}, {}, {}},
       {"[requires approval but no approval handler configured]"},
       0,
       true},
  };
  for (const auto& c : cases) {
    executor_->calls.clear();
    executor_->outcomes.clear();
    provider_->push_calls(c.calls);
    provider_->push_text("end");
    auto in = input();
    in.run_stream_id = "pipeline-r" + std::to_string(provider_->requests().size());
    in.resumed = c.resumed;
    // A new limiter for each case keeps counts from carrying over, while the calls within a case
    // share it, which is what lets the second one exceed a limit of 1.
    in.rate_limiter = std::make_shared<RunRateLimiter>(c.limits);
    if (c.agent_policy)
      in.agent_policy = std::make_shared<const policy::PolicyEngine>(*c.agent_policy);
    ASSERT_TRUE(loop(in).has_value()) << c.name;
    std::vector<std::string> results;
    for (const auto& e : read(in.run_stream_id + ":step:s1")) {
      if (auto* d = e.kind.get_if<events::ToolCallCompleted>()) {
        results.push_back(d->result);
        EXPECT_EQ(d->replayed, c.resumed) << c.name;
        // This shortcut holds for this table only, where refusals start with "[" and the other
        // results with "ran" or "{". A tool's own output may start with "[" and still be a
        // success.
        EXPECT_EQ(d->is_error, d->result.starts_with("[")) << c.name;
      }
    }
    EXPECT_EQ(results, c.results) << c.name;
    EXPECT_EQ(executor_->calls.size(), c.executed) << c.name;
    bool judged = false;
    // This covers the whole run, not each call: a rate-limited case counts as judged through the
    // call that did run. The resumed no_resume call is answered before the orchestrator is
    // consulted, so its run stream has no such event.
    for (const auto& e : read(in.run_stream_id)) judged |= e.source == "orchestrator";
    EXPECT_EQ(judged, c.judged) << c.name;
  }
}

TEST_F(AgentLoopTest, ModelAndContextFailuresEndTheStep) {
  struct Case {
    std::string name;
    // Empty when the step must fail before the model is asked. A reply queued there would stay
    // unused and reach a later step.
    std::optional<llm::ChatResult> reply;
    std::size_t hard_cap;
    std::string error;
  };
  // Each failure ends the step with an error that starts with the step id in brackets. In the last
  // case the 27 characters of the default prompt and task exceed a cap of 3.
  const Case cases[] = {
      {"model call fails", llm::ChatResult(std::unexpected(llm::LlmError::http("down"))), 1000,
       "[s1] LLM call failed: HTTP request failed: down"},
      {"reply is not an assistant message",
       llm::ChatResult(llm::ChatResponse{Message::user("?"), {}}), 1000,
       "[s1] unexpected message type from LLM"},
      {"context above the hard cap", std::nullopt, 3,
       "[s1] context build failed: context exceeds hard cap: 27 chars > 3 hard cap"},
  };
  for (const auto& c : cases) {
    if (c.reply) provider_->push(*c.reply);
    auto in = input();
    // The case name keeps the streams apart without relying on the request count growing between
    // cases.
    in.run_stream_id = "pipeline-f" + std::to_string(provider_->requests().size()) + c.name;
    in.context.hard_cap_chars = c.hard_cap;
    auto result = loop(in);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    // A failed step must leave no completion event on the run stream, so that its record cannot be
    // mistaken for that of a finished step.
    for (const auto& kind : kinds(in.run_stream_id)) EXPECT_NE(kind, "WorkflowNodeCompleted");
  }
}

}  // namespace
}  // namespace kavo::runtime
