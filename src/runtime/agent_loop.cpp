/*
 * Drives one agent step as rounds of building the context, calling the model and running the tools
 * it asked for. Tool results go back to the model through the event log: handle publishes them to
 * the step's stream, and the next build picks them up there. Because the log carries the
 * conversation, refused_call is consulted before each action that would depend on records the run
 * could no longer write. Problems with the context or the model come back as an error string,
 * while a halted run or a spent iteration limit is a StepResult marked unsuccessful.
 */
#include "runtime/agent_loop.hpp"

#include <algorithm>
#include <utility>

#include "util/json/writer.hpp"
#include "util/text/cut.hpp"
#include "util/time/time.hpp"

namespace kavo::runtime {
namespace {

// These limits shorten only the previews in events; the completed-call event carries the whole
// observation beside its preview.
constexpr std::size_t kTaskPreviewBytes = 80;
constexpr std::size_t kContentPreviewBytes = 100;
constexpr std::size_t kArgumentsPreviewBytes = 200;
constexpr std::size_t kResultPreviewBytes = 200;
constexpr float kTemperature = 0.7f;
constexpr std::uint32_t kMaxTokens = 4096;

std::string cut(std::string_view text, std::size_t max) {
  return std::string(util::cut_at_char_boundary(text, max));
}

// What the model is told about one call. The values are filled by position in observe, so a new
// field belongs at the end, with a default.
struct Observation {
  std::string text;
  bool is_error = false;
  bool replayed = false;
  // The call was not made because the run acts no more (a write lost for
  // good, or out of time for its writes), or a write of its approval was
  // lost: the step ends here.
  bool ends_step = false;
};

// Everything derived once at the start and kept for the whole loop.
struct Step {
  // Refers to the parameter held in agent_step_loop's frame, so a Step must not outlive that
  // coroutine.
  const AgentStepInput& in;
  std::string step_stream;
  // Both sent to the model and checked by offers(), so a tool that the catalogue knows but the
  // agent does not list is refused.
  std::vector<llm::ToolDefinition> offered;
  ContextBuilder context;

  boost::asio::awaitable<void> publish(events::EventKind kind, const std::string& stream) const {
    co_await publish_engine_event(std::move(kind), in.bus, stream, in.correlation_id, in.writes);
  }

  bool offers(std::string_view name) const {
    return std::any_of(offered.begin(), offered.end(),
                       [&](const llm::ToolDefinition& d) { return d.name == name; });
  }

  // Shell commands and `kind: http` tools are what `contracts.rate_limit` counts.
  std::optional<RateLimitedKind> rate_limited_kind(
      std::string_view name, const engine::tools::Intention& intention) const {
    // Decided by the intention rather than the name, so any tool whose call becomes a shell
    // command is counted as one.
    if (intention.get_if<engine::tools::ExecuteShellCommand>()) return RateLimitedKind::Shell;
    if (in.catalog->map_of(name) != engine::tools::ToolMap::declarative) return std::nullopt;
    auto it = in.catalog->declarative().find(name);
    if (it != in.catalog->declarative().end() &&
        std::holds_alternative<config::ImplementationConfig::Http>(
            it->second.config.implementation.value)) {
      return RateLimitedKind::Web;
    }
    return std::nullopt;
  }

  // Puts one call through its gates, in an order that matters: a replayed call does not reach the
  // limiter, and a call over the limit is refused before the orchestrator could ask for approval.
  // Each refusal returns text for the model instead of an error.
  boost::asio::awaitable<Observation> observe(const llm::ToolCallInfo& call) const {
    const std::string& name = call.name;
    if (!offers(name)) {
      co_return Observation{
          "[tool error] tool '" + name + "' is not available to agent '" + in.agent.name + "'",
          true, false};
    }
    // Not an error: the model reads a note that the effect was skipped, and `replayed` marks the
    // record.
    if (in.resumed && in.catalog->no_resume(name)) {
      co_return Observation{replay_note(name), false, true};
    }
    // Built once, judged below and then moved into the executor, so what is judged and what is run
    // come from the same object.
    engine::tools::Intention intention = in.catalog->to_intention(name, call.arguments);
    if (in.rate_limiter) {
      if (auto kind = rate_limited_kind(name, intention)) {
        if (auto refusal = in.rate_limiter->admit(*kind)) {
          co_return Observation{"[denied by policy] " + *refusal, true, false};
        }
      }
    }
    std::optional<std::string> explanation;
    if (in.catalog->requires_approval(name)) {
      explanation = esaa::requires_approval_explanation(name);
    }
    // Asked before judging, so no approval is sought for a call that would not be made anyway.
    if (auto refused = events::refused_call(in.writes)) {
      co_return Observation{*refused, true, false, true};
    }
    esaa::Decision decision = co_await in.orchestrator->evaluate(
        intention, explanation, in.approval_channel, in.approval_timeout, in.run_stream_id,
        in.correlation_id, in.agent_policy, in.writes);
    // Of these outcomes only Unrecorded ends the step; after any other refusal the model reads the
    // observation and may try something else.
    if (decision.kind != esaa::Decision::Kind::Proceed) {
      co_return Observation{decision.observation(), decision.is_error(), false,
                            decision.kind == esaa::Decision::Kind::Unrecorded};
    }
    // The judgement's own records may have been lost, or spent the bound: a
    // call judged with nothing recorded of it does not run.
    if (auto refused = events::refused_call(in.writes)) {
      co_return Observation{*refused, true, false, true};
    }
    // The executor takes this by reference; it lives in this frame until the awaited call is done.
    // `confined` is moved out, so the decision is not to be used after this.
    ToolCallContext context{in.working_dir,
                            in.memory,
                            in.run_stream_id,
                            in.correlation_id,
                            std::move(decision.confined),
                            in.stop};
    ToolOutcome outcome =
        co_await in.executor->execute(name, call.arguments, context, std::move(intention));
    if (!outcome.ok()) co_return Observation{"[tool error] " + outcome.text, true, false};
    co_return Observation{std::move(outcome.text), false, false};
  }

  // The step's failing output when the call was not made because the run
  // acts no more.
  boost::asio::awaitable<std::optional<std::string>> handle(const llm::ToolCallInfo& call) const {
    // Published before any check, so refused calls leave a request in the log too; the completion
    // below carries the same call id.
    co_await publish(
        events::ToolCallRequested{call.name, cut(call.arguments, kArgumentsPreviewBytes), call.id},
        step_stream);
    const auto started = std::chrono::steady_clock::now();
    Observation seen = co_await observe(call);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // A negative count cast to unsigned would become an enormous duration, so it is recorded as 0.
    // Fractions are dropped: 1.9 ms is recorded as 1.
    const std::uint64_t duration_ms =
        elapsed.count() < 0
            ? 0
            : static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    // The preview and the ending text are copied here because seen.text is moved into the event
    // below.
    std::string preview = cut(seen.text, kResultPreviewBytes);
    std::optional<std::string> ended;
    if (seen.ends_step) ended = seen.text;
    co_await publish(events::ToolCallCompleted{call.id, std::move(seen.text), std::move(preview),
                                               seen.is_error, duration_ms, seen.replayed},
                     step_stream);
    co_return ended;
  }
};

std::string user_message_of(const AgentStepInput& in) {
  // Without output from earlier steps the task goes out unchanged, with no separator or heading.
  if (in.dependency_context.empty()) return in.task;
  return in.task + "\n\n---\nContext from previous steps:\n" + in.dependency_context;
}

}  // namespace

std::vector<llm::ToolDefinition> resolve_agent_tools(const std::vector<std::string>& names,
                                                     const engine::tools::ToolCatalog& catalog) {
  std::vector<llm::ToolDefinition> out;
  for (const auto& name : names) {
    if (auto definition = catalog.definition(name)) out.push_back(std::move(*definition));
  }
  return out;
}

MemoryReader memory_reader(engine::tools::RunMemoryPtr memory) {
  if (!memory) return {};
  // Owns a share of the memory and reads it at each call, so entries added between rounds show up.
  // The captures live in the closure, so the reader must outlive any awaitable it returns.
  return [memory]() -> boost::asio::awaitable<std::vector<MemoryLine>> {
    co_return memory->entries();
  };
}

std::string replay_note(std::string_view tool_name) {
  util::JsonWriter out;
  out.begin_object();
  out.key("note").string("side-effect skipped during resume \xE2\x80\x94 tool '" +
                         std::string(tool_name) + "' is marked no_resume");
  out.key("ok").boolean(true);
  out.key("replayed").boolean(true);
  out.end_object();
  return std::move(out).take();
}

boost::asio::awaitable<std::expected<StepResult, std::string>> agent_step_loop(
    AgentStepInput input) {
  const AgentStepInput& in = input;
  // The agent's own limit wins over the default. With 0 the loop body does not run, and the step
  // ends at once with the max iterations message.
  const std::uint64_t limit =
      in.agent.max_iterations ? *in.agent.max_iterations : in.default_max_iterations;
  Step step{in, in.run_stream_id + ":step:" + in.step_id,
            resolve_agent_tools(in.agent.tools, *in.catalog), ContextBuilder{}};
  // Filled in after the Step exists because it needs step_stream. For a fresh context the time is
  // taken once here, so every round's build works from the same instant.
  step.context =
      ContextBuilder{in.context,
                     step.step_stream,
                     in.agent.system_prompt ? *in.agent.system_prompt
                                            : "You are the '" + in.agent.name + "' agent.",
                     user_message_of(in),
                     in.store,
                     memory_reader(in.memory),
                     in.provider,
                     in.bus,
                     in.fresh_context ? std::optional<util::UtcTime>(util::now()) : std::nullopt};
  step.context.writes = in.writes;

  // Node events go to the run's stream; model and tool events go to the step's own,
  // `<run>:step:<id>`.
  co_await step.publish(
      events::WorkflowNodeStarted{in.step_id, "agent=" + in.agent.name + ", task=\"" +
                                                  cut(in.task, kTaskPreviewBytes) + "\""},
      in.run_stream_id);

  for (std::uint64_t iteration = 1; iteration <= limit; ++iteration) {
    // A run that acts no more (see RunWrites::halted) makes no further model call.
    if (auto refused = events::refused_call(in.writes)) {
      // Counts only rounds whose model call was made: a halt found at the start of round 3 reports
      // 2.
      co_return StepResult{in.step_id, in.agent.name, std::move(*refused), iteration - 1, false};
    }
    auto built = co_await step.context.build();
    if (!built) {
      co_return std::unexpected("[" + in.step_id +
                                "] context build failed: " + built.error().message());
    }
    co_await step.publish(events::LlmCallStarted{iteration, built->messages.size(), built->size},
                          step.step_stream);
    // The context's records or the call's own may have been lost, or spent the bound.
    if (auto refused = events::refused_call(in.writes)) {
      co_return StepResult{in.step_id, in.agent.name, std::move(*refused), iteration - 1, false};
    }

    // The messages are moved, as the next round builds new ones; the offered tools are copied,
    // since later rounds need them again.
    llm::ChatRequest request{std::move(built->messages), step.offered, kTemperature, kMaxTokens};
    auto reply = co_await in.provider->chat(request);
    if (!reply) {
      co_return std::unexpected("[" + in.step_id + "] LLM call failed: " + reply.error().message());
    }
    // Points into `reply`, so the event below must copy the message rather than move it: the tool
    // calls are still read from here afterwards.
    const auto* assistant = reply->message.get_if<llm::Message::Assistant>();
    if (!assistant) {
      co_return std::unexpected("[" + in.step_id + "] unexpected message type from LLM");
    }
    std::optional<std::string> preview;
    if (assistant->content) preview = cut(*assistant->content, kContentPreviewBytes);
    co_await step.publish(events::LlmCallCompleted{reply->message, !assistant->tool_calls.empty(),
                                                   reply->usage, std::move(preview)},
                          step.step_stream);

    // No tool calls means this is the final answer; missing content becomes an empty string. This
    // is the only exit that publishes WorkflowNodeCompleted.
    if (assistant->tool_calls.empty()) {
      co_await step.publish(events::WorkflowNodeCompleted{in.step_id, true}, in.run_stream_id);
      co_return StepResult{in.step_id, in.agent.name, assistant->content.value_or(""), iteration,
                           true};
    }
    // Calls run one after another in the model's order. When one ends the step, those after it are
    // neither run nor recorded as requested.
    for (const auto& call : assistant->tool_calls) {
      if (auto ended = co_await step.handle(call)) {
        co_return StepResult{in.step_id, in.agent.name, std::move(*ended), iteration, false};
      }
    }
  }
  // Reached when every round asked for tools; the results of the last round are in the log, but no
  // further model call reads them.
  co_return StepResult{
      in.step_id, in.agent.name,
      "[max iterations (" + std::to_string(limit) + ") reached without final answer]", limit,
      false};
}

}  // namespace kavo::runtime
