// kavo.runs.step_io: what one step was given and what it produced, rebuilt
// from its recorded events and the project the server was started with.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/observability/tools.hpp"
#include "handlers/step_templates.hpp"
#include "handlers/stream_runs.hpp"
#include "runtime/context_builder.hpp"

namespace kavo::cli {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using mcp_server::RpcError;

// Goes out only with a rebuilt answer; the early reply for a step that did not run carries its own
// note instead.
constexpr const char* kReconstructedNote =
    "prompt_in is reconstructed unmasked from the step substream; the exact masked context sent "
    "per LLM iteration is not stored verbatim";

// Maps one recorded message to a role-tagged object. The kinds are tried in turn and whatever
// remains is taken to be a tool result, so a new message kind needs its own branch above the final
// std::get, which throws on a kind it does not name.
json message_object(const llm::Message& message) {
  if (const auto* m = message.get_if<llm::Message::System>()) {
    return {{"role", "system"}, {"content", m->text}};
  }
  if (const auto* m = message.get_if<llm::Message::User>()) {
    return {{"role", "user"}, {"content", m->text}};
  }
  // Multimodal content is replaced by a fixed marker, so the answer shows that such a turn took
  // place but not what it held.
  if (message.get_if<llm::Message::UserMultimodal>()) {
    return {{"role", "user"}, {"content", "[multimodal]"}};
  }
  if (const auto* m = message.get_if<llm::Message::Assistant>()) {
    json calls = json::array();
    for (const auto& call : m->tool_calls) {
      calls.push_back({{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
    }
    // Null content stays distinct from an empty string: a turn that only called tools shows null
    // beside its tool_calls.
    return {{"role", "assistant"},
            {"content", m->content ? json(*m->content) : json(nullptr)},
            {"tool_calls", std::move(calls)}};
  }
  const auto& result = std::get<llm::Message::ToolResult>(message.value);
  return {{"role", "tool"}, {"tool_call_id", result.tool_call_id}, {"content", result.content}};
}

// The last tool result (any content) or assistant message with a non-empty
// content, walking back from the end.
std::optional<std::string> conversation_output(const std::vector<llm::Message>& messages) {
  // A turn that only calls tools is passed over: for a tool result "42" followed by an assistant
  // message without content, the output is "42". An empty tool result still ends the walk.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (const auto* result = it->get_if<llm::Message::ToolResult>()) return result->content;
    if (const auto* assistant = it->get_if<llm::Message::Assistant>()) {
      if (assistant->content && !assistant->content->empty()) return *assistant->content;
    }
  }
  return std::nullopt;
}

}  // namespace

// Arguments and scope are checked before the store is read. The step's conversation comes from
// recorded events, while the agent, system prompt and task come from the loaded project, so the
// latter show the present configuration.
asio::awaitable<ToolOutcome> ObservabilityTools::observability_step_io(json arguments) {
  auto run_id = required_string_arg(arguments, "run_id");
  if (!run_id) co_return std::unexpected(std::move(run_id.error()));
  auto step_id = required_string_arg(arguments, "step_id");
  if (!step_id) co_return std::unexpected(std::move(step_id.error()));
  if (auto visible = check_observability_scope(*run_id); !visible) {
    co_return std::unexpected(std::move(visible.error()));
  }
  auto picked = co_await pick(*run_id, NotARun::Unknown);
  if (!picked) co_return std::unexpected(std::move(picked.error()));
  // The run's stream and step streams: every run of a stream shares its step
  // streams, so a step's conversation is cut where the run ended (earlier
  // runs' turns were part of what it saw), and only this run's events of it
  // tell whether it ran.
  auto family = co_await handlers::read_run_family(runtime_->store, picked->stream_id);
  if (!family) co_return std::unexpected(RpcError{-32603, family.error().message(), {}});
  const std::size_t number = picked->run.number;
  // Runs are numbered from 1 and `ends` is indexed from 0, so run 2 ends at ends[1]. A number
  // outside the list makes at() throw.
  const std::uint64_t end = family->ends.at(number - 1);
  const std::string step_prefix = picked->stream_id + ":step:";
  std::map<std::string, std::vector<events::Event>, std::less<>> seen;  // by step id
  bool ran = false;
  const std::string own_step = step_prefix + *step_id;
  for (std::size_t i = 0; i < family->rows.size(); ++i) {
    const auto& [global, event] = family->rows[i];
    // Stopping here relies on rows ascending by global id. With run 1 ending at 40 and run 2 at
    // 90, a query for run 1 leaves at the first row above 40.
    if (global > end) break;
    if (!event.stream_id.starts_with(step_prefix)) continue;
    seen[event.stream_id.substr(step_prefix.size())].push_back(event);
    // `owners` runs parallel to `rows`. A step that executed in run 1 but not in run 2 still has
    // turns in `seen` when run 2 is asked about, yet `ran` stays false.
    if (event.stream_id == own_step && family->owners[i] == number) ran = true;
  }
  const events::PipelineRequested* requested = &picked->run.request;
  bool skipped = false;
  for (const auto& event : picked->events) {
    if (const auto* s = event.kind.get_if<events::StepSkipped>()) {
      if (s->step_id == *step_id) skipped = true;
    }
  }

  // Stays null when the loaded project lacks the pipeline or the step. A step that did run is
  // still answered then, with a null agent and no system prompt or task.
  const config::PipelineStep* step = nullptr;
  const auto& project = *runtime_->project;
  if (auto it = project.pipelines.find(requested->pipeline); it != project.pipelines.end()) {
    for (const auto& candidate : it->second.steps) {
      if (candidate.id == *step_id) step = &candidate;
    }
  }

  if (!ran) {
    // A missing definition wins over a skip: a skipped step that the project no longer defines is
    // reported as no such step.
    std::string note = !step     ? "no such step in this pipeline"
                       : skipped ? "step was skipped (no execution recorded)"
                                 : "no execution recorded for this step yet";
    co_return json{{"run_id", *run_id},
                   {"step_id", *step_id},
                   {"prompt_in", json::array()},
                   {"output", nullptr},
                   {"note", std::move(note)}};
  }

  json agent = nullptr;
  std::string system_prompt;
  std::string task;
  if (const auto* agent_step = step ? std::get_if<config::AgentStep>(&step->kind) : nullptr) {
    agent = agent_step->agent;
    if (auto it = project.agents.find(agent_step->agent); it != project.agents.end()) {
      system_prompt = it->second.system_prompt.value_or("");
    }
    handlers::StepTextMap outputs;
    // Each step's output is taken from its turns up to this run's end. Steps without one get no
    // entry, rather than an empty text.
    for (const auto& [id, events] : seen) {
      auto output = conversation_output(runtime::ContextBuilder::build_messages(events));
      if (output) outputs.insert_or_assign(id, *output);
    }
    handlers::StepTextMap inputs(requested->inputs.begin(), requested->inputs.end());
    task = handlers::substitute_step_templates(agent_step->task, inputs, outputs);
  }

  json prompt_in = json::array();
  if (!system_prompt.empty()) prompt_in.push_back({{"role", "system"}, {"content", system_prompt}});
  if (!task.empty()) prompt_in.push_back({{"role", "user"}, {"content", task}});
  // The lookup finds an existing entry, because `ran` is set only after a row of this step was
  // added to `seen`.
  const auto messages = runtime::ContextBuilder::build_messages(seen[*step_id]);
  for (const auto& message : messages) prompt_in.push_back(message_object(message));
  auto output = conversation_output(messages);
  co_return json{{"run_id", *run_id},
                 {"step_id", *step_id},
                 {"agent", std::move(agent)},
                 {"prompt_in", std::move(prompt_in)},
                 {"output", output ? json(*output) : json(nullptr)},
                 {"note", kReconstructedNote}};
}

}  // namespace kavo::cli
