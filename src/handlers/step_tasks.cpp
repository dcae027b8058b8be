#include "handlers/step_tasks.hpp"

#include <utility>

#include "events/event.hpp"
#include "events/request_notes.hpp"
#include "reasoning/reasoning_failure.hpp"
#include "runtime/agent_loop.hpp"
#include "util/text/cut.hpp"

namespace kavo::handlers {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kPreviewBytes = 200;
// Only answers to one request pass the filter; one is all the step takes.
constexpr std::size_t kAnswerQueueCapacity = 4;

std::string preview(std::string_view text) {
  return std::string(util::cut_at_char_boundary(text, kPreviewBytes));
}

asio::awaitable<void> publish(const StepRunContext& run, events::EventKind kind,
                              std::string stream) {
  co_await runtime::publish_engine_event(std::move(kind), run.bus, std::move(stream),
                                         run.correlation_id, run.writes);
}

struct Observation {
  std::string text;
  bool is_error = false;
  bool replayed = false;
};

asio::awaitable<Observation> observe(const ToolStepInput& in, const std::string& arguments) {
  const StepRunContext& run = in.run;
  if (in.resumed && in.catalog->no_resume(in.tool)) {
    co_return Observation{runtime::replay_note(in.tool), false, true};
  }
  // A run that acts no more (see RunWrites::halted) makes no further call:
  // its step fails.
  if (auto refused = events::refused_call(run.writes)) co_return Observation{*refused, true, false};
  engine::tools::Intention intention = in.catalog->to_intention(in.tool, arguments);
  std::optional<std::string> explanation;
  if (in.catalog->requires_approval(in.tool)) {
    explanation = esaa::requires_approval_explanation(in.tool);
  }
  esaa::Decision decision = co_await in.orchestrator->evaluate(
      intention, explanation, in.approval_channel, run.approval_timeout, run.run_stream_id,
      run.correlation_id, nullptr, run.writes);
  if (decision.kind != esaa::Decision::Kind::Proceed) {
    co_return Observation{decision.observation(), decision.is_error(), false};
  }
  // The judgement's own records may have been lost, or spent the bound: a
  // call judged with nothing recorded of it does not run.
  if (auto refused = events::refused_call(run.writes)) co_return Observation{*refused, true, false};
  // The executor runs the intention the orchestrator judged, not a new rendering.
  engine::tools::ToolCallContext context{
      in.project_root.string(),     in.memory, run.run_stream_id, run.correlation_id,
      std::move(decision.confined), run.stop};
  auto outcome = co_await in.executor->execute(in.tool, arguments, context, std::move(intention));
  if (!outcome.ok()) co_return Observation{"[tool error] " + outcome.text, true, false};
  co_return Observation{std::move(outcome.text), false, false};
}

// The answer to `request_id` if the run stream already holds one.
asio::awaitable<std::optional<events::ReasoningAnswered>> recorded_answer(
    const AskStepInput& in, const std::string& request_id) {
  if (!in.store) co_return std::nullopt;
  auto events = co_await in.store->read_stream(in.run.run_stream_id, 0);
  if (!events) co_return std::nullopt;
  for (const auto& event : *events) {
    const auto* answer = event.kind.get_if<events::ReasoningAnswered>();
    if (answer && answer->request_id == request_id) co_return *answer;
  }
  co_return std::nullopt;
}

// The first answer the filtered subscription lets through before `timeout`.
asio::awaitable<std::optional<events::ReasoningAnswered>> first_answer(
    events::Subscription& answers, std::chrono::steady_clock::duration timeout) {
  auto next = co_await answers.recv_for(timeout);
  if (!next) co_return std::nullopt;
  const auto* reply = (*next)->kind.get_if<events::ReasoningAnswered>();
  if (reply == nullptr) co_return std::nullopt;
  co_return *reply;
}

// This process's note of the request, then the request: both the run's
// writes, and a lost note asks nobody.
asio::awaitable<std::expected<void, events::store::StoreError>> ask_with_note(
    const StepRunContext& run, events::Event request, const std::string& request_id,
    events::RunWrites& writes) {
  auto noted =
      co_await events::note_own_request(run.bus->store(), request_id, run.run_stream_id, writes);
  if (!noted) co_return noted;
  auto published = co_await writes.publish_recorded(run.bus, std::move(request));
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return std::expected<void, events::store::StoreError>{};
}

}  // namespace

std::string no_reasoning_channel_output(std::string_view step_id) {
  return "[ask failed] step '" + std::string(step_id) +
         "' has no reasoning channel to answer it; set `channel:` on the step, configure a "
         "reasoning channel, or run under `kavo mcp serve` (ADR-0042)";
}

asio::awaitable<std::expected<runtime::StepResult, std::string>> tool_step_task(ToolStepInput in) {
  const StepRunContext& run = in.run;
  const std::string sub_stream = run.run_stream_id + ":step:" + run.step_id;
  co_await publish(run, events::WorkflowNodeStarted{run.step_id, "tool=" + in.tool},
                   run.run_stream_id);
  std::string arguments;
  try {
    arguments = in.args.dump();
  } catch (const std::exception& e) {
    co_return std::unexpected("[" + run.step_id + "] failed to serialize args: " + e.what());
  }
  const std::string call_id = util::Uuid::new_v4().to_string();
  co_await publish(run, events::ToolCallRequested{in.tool, preview(arguments), call_id},
                   sub_stream);
  const auto started = std::chrono::steady_clock::now();
  Observation seen = co_await observe(in, arguments);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const std::uint64_t duration_ms =
      elapsed.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  std::string result_preview = preview(seen.text);
  co_await publish(run,
                   events::ToolCallCompleted{call_id, seen.text, std::move(result_preview),
                                             seen.is_error, duration_ms, seen.replayed},
                   sub_stream);
  co_await publish(run, events::WorkflowNodeCompleted{run.step_id, !seen.is_error},
                   run.run_stream_id);
  co_return runtime::StepResult{run.step_id, "tool:" + in.tool, std::move(seen.text), 1,
                                !seen.is_error};
}

asio::awaitable<runtime::StepResult> ask_step_task(AskStepInput in) {
  const StepRunContext& run = in.run;
  // The start marker's id is the request's cause: a fork-resume finds this
  // step's answer through it.
  auto started = events::Event::create(run.run_stream_id,
                                       events::WorkflowNodeStarted{run.step_id, "ask"}, "engine")
                     .with_correlation(run.correlation_id);
  const util::Uuid started_id = started.id;
  auto writes = run.writes ? run.writes : std::make_shared<events::RunWrites>();
  (void)co_await writes->publish(run.bus, std::move(started));
  // A run that acts no more asks nobody.
  auto refused = events::refused_call(run.writes);
  if (!in.channel || refused) {
    co_await publish(run, events::WorkflowNodeCompleted{run.step_id, false}, run.run_stream_id);
    co_return runtime::StepResult{
        run.step_id, in.channel ? "ask:" + *in.channel : std::string("ask:none"),
        refused ? *refused : no_reasoning_channel_output(run.step_id), 0, false};
  }
  const std::string request_id = util::Uuid::new_v4().to_string();
  // Subscribed before the request goes out, and only to this request's
  // answers: the other steps of the run cannot crowd the answer out.
  events::Subscription answers = run.bus->subscribe_where(
      [request_id](const events::Event& event) {
        const auto* reply = event.kind.get_if<events::ReasoningAnswered>();
        return reply != nullptr && reply->request_id == request_id;
      },
      kAnswerQueueCapacity);
  std::string answer;
  bool is_error = false;
  auto request = events::Event::create(run.run_stream_id,
                                       events::ReasoningRequested{request_id, run.run_stream_id,
                                                                  in.prompt, *in.channel},
                                       "orchestrator")
                     .with_correlation(run.correlation_id)
                     .with_causation(started_id);
  auto published = co_await ask_with_note(run, std::move(request), request_id, *writes);
  if (!published) {
    answer = "reasoning request publish failed: " + published.error().message();
    is_error = true;
  } else {
    std::optional<events::ReasoningAnswered> reply =
        co_await first_answer(answers, run.approval_timeout);
    // An answer another process recorded reaches this bus only through a
    // watcher, if one runs: the store has the last word before giving up.
    if (!reply) reply = co_await recorded_answer(in, request_id);
    if (reply) {
      answer = std::move(reply->answer);
      is_error = reply->is_error;
    } else {
      co_await reasoning::publish_reasoning_failure(run.bus, run.run_stream_id, request_id,
                                                    "timeout", run.correlation_id, writes);
      answer = "reasoning request timed out";
      is_error = true;
    }
  }
  co_await events::forget_request(run.bus->store(), request_id, *writes);
  std::string output = is_error ? "[ask failed] " + answer : answer;
  co_await publish(run, events::WorkflowNodeCompleted{run.step_id, !is_error}, run.run_stream_id);
  co_return runtime::StepResult{run.step_id, "ask:" + *in.channel, std::move(output), 1, !is_error};
}

}  // namespace kavo::handlers
