#include "handlers/run_pipeline.hpp"

#include <chrono>
#include <exception>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/dag.hpp"
#include "config/when_expr.hpp"
#include "handlers/input_check.hpp"
#include "handlers/step_join.hpp"
#include "handlers/step_tasks.hpp"
#include "handlers/step_templates.hpp"
#include "runtime/agent_loop.hpp"
#include "runtime/dead_runs.hpp"

namespace kavo::handlers {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// How long an aborted run waits in all for the tasks it cancels.
constexpr std::chrono::seconds kAbortGrace{5};

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "the run failed with an unknown exception";
  }
}

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

std::string agent_name_of(const config::PipelineStep& step) {
  if (const auto* agent = std::get_if<config::AgentStep>(&step.kind)) return agent->agent;
  if (const auto* tool = std::get_if<config::ToolStep>(&step.kind)) return "tool:" + tool->tool;
  const auto& ask = std::get<config::AskStep>(step.kind);
  return "ask:" + ask.channel.value_or("caller");
}

const config::PipelineStep* find_step(const config::PipelineConfig& pipeline,
                                      const std::string& id) {
  for (const auto& step : pipeline.steps) {
    if (step.id == id) return &step;
  }
  return nullptr;
}

// Everything one run keeps between its levels.
class PipelineRun {
 public:
  PipelineRun(PipelineRunRequest request, const runtime::Runtime& rt, util::StdoutWriter& out,
              config::PipelineConfig pipeline, std::shared_ptr<const util::OneShot> stop,
              StreamOpened opened)
      : request_(std::move(request)),
        rt_(rt),
        out_(out),
        pipeline_(std::move(pipeline)),
        stop_(std::move(stop)),
        writes_(request_.writes ? request_.writes
                                : make_run_writes(rt, stop_, request_.bounded_busy_wait)),
        opened_(std::move(opened)) {
    for (const auto& [key, value] : request_.inputs) inputs_.emplace(key, value);
    self_run_ = !request_.stream_id;
    resumed_ = request_.resume.has_value();
    stream_ = default_stream_id(request_.stream_id, pipeline_.name);
    memory_ = engine::tools::RunMemory::create(rt_.bus, writes_);
    if (rt_.shell_pool) session_writes_ = rt_.shell_pool->record_through(stream_, writes_);
    rate_limiter_ =
        std::make_shared<runtime::RunRateLimiter>(rt_.project->config.contracts.rate_limit);
  }

  // A failure that reached no error value (a system limit met where a library
  // throws) still closes a run that has started, as any other abort does.
  asio::awaitable<std::expected<RunPipelineResult, std::string>> run(
      const config::DagLevels& levels) {
    std::exception_ptr failure;
    try {
      co_return co_await run_levels(levels);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!started_) std::rethrow_exception(failure);
    co_return co_await abort(describe(failure));
  }

 private:
  asio::awaitable<std::expected<RunPipelineResult, std::string>> run_levels(
      const config::DagLevels& levels) {
    std::size_t step_count = 0;
    for (const auto& level : levels) step_count += level.size();
    // The run's id: the request it answers, else the request it writes itself.
    std::optional<events::Event> requested;
    if (self_run_) {
      requested = events::Event::create(
          stream_,
          events::PipelineRequested{pipeline_.name,
                                    {request_.inputs.begin(), request_.inputs.end()}},
          "engine");
      requested->correlation_id = request_.correlation_id;
    }
    const util::Uuid run_id = request_.requested_by ? *request_.requested_by
                              : requested           ? requested->id
                                                    : util::Uuid::new_v4();
    if (!request_.owner_note) request_.owner_note = std::make_shared<runtime::RunOwnerNote>();
    if (request_.requested_by && !resumed_) {
      // The claim notes the run's owner in its own transaction: a refused run
      // notes nothing, and a started one is never without its note.
      if (auto refused = co_await claim_and_start(step_count)) co_return std::unexpected(*refused);
      if (claimed_) {
        runtime::keep_claimed_run_note(request_.owner_note, stream_, run_id);
      } else {
        co_await runtime::record_run_owner(rt_.store, stream_, run_id, request_.owner_note,
                                           writes_);
      }
      started_ = true;
      if (opened_) opened_(stream_);
    } else {
      co_await runtime::record_run_owner(rt_.store, stream_, run_id, request_.owner_note, writes_);
      started_ = true;
      if (requested) (void)co_await writes_->publish(rt_.bus, std::move(*requested));
      if (opened_) opened_(stream_);
      if (!resumed_) co_await publish_started(step_count);
    }
    print("  Execution plan: " + std::to_string(step_count) + " steps, " +
          std::to_string(levels.size()) + " levels\n\n");
    if (resumed_) fill_frozen();

    for (std::size_t n = 0; n < levels.size(); ++n) {
      if (stopped()) co_return co_await abort(std::string(kRunStopped));
      // A run that lost a write for good, or is out of time for its writes,
      // starts no further level.
      if (note_halted()) break;
      auto walked = co_await run_level(n + 1, levels[n]);
      if (!walked) co_return co_await abort(walked.error());
      if (run_error_) break;
    }

    auto [chosen, via, resolved] = resolve_output();
    std::optional<std::string> final_output = resolved;
    if (!final_output && !levels.empty() && !levels.back().empty()) {
      if (auto it = outputs_.find(levels.back().back()); it != outputs_.end()) {
        final_output = it->second;
      }
    }
    note_lost_write();
    // A recorded run error is a failed run, whatever the steps reported.
    bool success = overall_success_ && !run_error_;
    if (!request_.owner_note->keep_end(completion(success, final_output))) {
      // A stop recorded this run's end meanwhile: the run counts as stopped.
      co_await close_shell();
      co_return std::unexpected(std::string(kRunStopped));
    }
    co_await publish(events::WorkflowCompleted{success});
    if (chosen) co_await publish(events::OutputResolved{*chosen, std::move(*via)});
    if (success && final_output) co_await publish(events::ResponseReady{stream_, *final_output});
    // A closing event lost after all: the completion still to be recorded,
    // here or by the caller (or by a stop, from the note), says the run failed.
    if (success && note_lost_write()) {
      success = false;
      (void)request_.owner_note->keep_end(completion(success, final_output));
    }
    const bool completes = self_run_ || resumed_;
    if (completes) {
      co_await publish_completion(
          events::PipelineCompleted{pipeline_.name, success, final_output, run_error_});
    }
    // The completion itself lost: the run is open in the log, and says so.
    if (note_lost_write()) success = false;
    co_await close_shell();
    // A run whose caller records its end: its shell's end lost is told there.
    if (!completes && success && note_lost_write()) {
      success = false;
      (void)request_.owner_note->keep_end(completion(success, final_output));
    }
    if (run_error_) co_return std::unexpected(*run_error_);
    RunPipelineResult result{pipeline_.name, stream_, success, std::move(final_output), {}};
    for (auto& [id, step] : results_) result.step_results.emplace(id, std::move(step));
    co_return result;
  }

  asio::awaitable<void> publish(events::EventKind kind) {
    co_await runtime::publish_engine_event(std::move(kind), rt_.bus, stream_,
                                           request_.correlation_id, writes_);
  }

  // Once the run has lost a write for good or is out of time for its writes,
  // its first lost write is its error at once, ahead of what its steps'
  // failures would make it. True then.
  bool note_halted() {
    if (!writes_->halted()) return false;
    (void)note_lost_write();
    return true;
  }

  // A run that lost one of its events for good is not a success: its steps'
  // results may be among them. True when the run error is now that loss.
  bool note_lost_write() {
    if (run_error_) return false;
    auto lost = writes_->lost();
    if (!lost) return false;
    run_error_ = std::move(*lost);
    return true;
  }

  // The completion of a run that ended on its own, as whoever records it
  // will: the run itself, or its caller from what the run returns.
  runtime::RunOwnerNote::Completion completion(bool success,
                                               const std::optional<std::string>& output) const {
    if (!run_error_) return {success, output, std::nullopt};
    return {false, self_run_ || resumed_ ? output : std::nullopt, run_error_};
  }

  // Not recorded when another process closed the run already.
  asio::awaitable<void> publish_completion(events::PipelineCompleted completed) {
    auto event = events::Event::create(stream_, std::move(completed), "engine")
                     .with_correlation(request_.correlation_id);
    const bool recorded = co_await runtime::publish_run_completion(
        rt_.bus, request_.owner_note, std::move(event), std::nullopt, writes_);
    // Once the run's end is in the log, nothing written after it changes it.
    if (recorded) writes_->end_recorded();
    // A log still locked would only hold the run's caller longer.
    if (recorded && !writes_->bound_spent()) (void)co_await rt_.store->checkpoint();
  }

  // The run's shell ends after its closing events: one of the run's writes,
  // it waits for a locked log as they do, and is given up once out of time.
  asio::awaitable<void> close_shell() {
    if (rt_.shell_pool) co_await rt_.shell_pool->close_session(stream_, "workflow_end");
  }

  asio::awaitable<void> publish_started(std::size_t step_count) {
    co_await publish(events::WorkflowStarted{"pipeline: " + pipeline_.name, step_count});
  }

  // The WorkflowStarted of a run answering a request names the request as its
  // cause and claims it in the same append, unless its caller claimed it
  // already; either way it is one of the run's writes. The refusal's text
  // when the claim is refused; a store that fails otherwise leaves the run
  // unclaimed (`claimed_` stays false), its start lost and said: the run then
  // acts no more and ends failed with that loss.
  asio::awaitable<std::optional<std::string>> claim_and_start(std::size_t step_count) {
    auto event =
        events::Event::create(
            stream_, events::WorkflowStarted{"pipeline: " + pipeline_.name, step_count}, "engine")
            .with_correlation(request_.correlation_id)
            .with_causation(*request_.requested_by);
    if (request_.request_claimed) {
      (void)co_await writes_->publish(rt_.bus, std::move(event));
      claimed_ = true;
      co_return std::nullopt;
    }
    std::optional<events::store::ClaimedAppend> claimed;
    // A failed publish consumes what it was given: each try gets a copy.
    events::WriteTry once =
        [&]() -> asio::awaitable<std::expected<void, events::store::StoreError>> {
      auto tried = co_await rt_.bus->publish_claiming(event, request_.requested_by->to_string(),
                                                      events::store::ClaimStep::Start);
      if (!tried) co_return std::unexpected(std::move(tried.error()));
      claimed = std::move(*tried);
      co_return std::expected<void, events::store::StoreError>{};
    };
    if (!co_await writes_->record(events::WriteName::of(event), once)) co_return std::nullopt;
    switch (claimed->outcome) {
      case events::store::ClaimOutcome::Taken:
        co_return std::string(kRequestTaken);
      case events::store::ClaimOutcome::Busy:
        co_return std::string(kStreamBusy);
      case events::store::ClaimOutcome::Claimed:
        claimed_ = true;
        break;
    }
    co_return std::nullopt;
  }

  void print(std::string_view line) {
    if (!self_run_) return;
    out_.write(line);
    (void)out_.flush();
  }

  void fill_frozen() {
    for (const auto& [id, output] : request_.resume->frozen_outputs) {
      outputs_.insert_or_assign(id, output);
      if (const auto* step = find_step(pipeline_, id)) {
        results_.insert_or_assign(id,
                                  runtime::StepResult{id, agent_name_of(*step), output, 0, true});
      }
    }
  }

  // An error text aborts the run at once.
  asio::awaitable<std::expected<void, std::string>> run_level(std::size_t number,
                                                              const std::vector<std::string>& ids) {
    if (ids.size() == 1) {
      print("  Level " + std::to_string(number) + ": " + ids.front() + "\n");
    } else {
      print("  Level " + std::to_string(number) + " (parallel): " + join_ids(ids) + "\n");
    }
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> spawned_ids;
    for (const auto& id : ids) {
      if (resumed_ && request_.resume->frozen_steps.contains(id)) {
        print("    [" + id + "] frozen (resumed from parent)\n");
        continue;
      }
      const config::PipelineStep* step = find_step(pipeline_, id);
      if (!step) co_return std::unexpected("step '" + id + "' not found in pipeline config");
      if (std::ranges::any_of(step->depends_on,
                              [&](const auto& d) { return skipped_.contains(d); })) {
        co_await skip(id, "ancestor_skipped");
        continue;
      }
      if (step->when) {
        auto holds = evaluate_condition(*step);
        if (!holds) co_return std::unexpected(holds.error());
        if (!*holds) {
          co_await skip(id, "when=false");
          continue;
        }
      }
      auto task = make_task(*step);
      if (!task) co_return std::unexpected(task.error());
      handles_.push_back(StepTaskHandle::spawn(executor, std::move(*task)));
      spawned_ids.push_back(id);
    }
    while (!handles_.empty()) {
      std::optional<StepOutcome> outcome = co_await join_front();
      if (!outcome) co_return std::unexpected(std::string(kRunStopped));
      handles_.erase(handles_.begin());
      if (!*outcome) co_return std::unexpected(outcome->error());
      record(**outcome);
    }
    print("\n");
    co_return std::expected<void, std::string>{};
  }

  bool stopped() const { return stop_ && stop_->is_set(); }

  // The first handle's outcome, or none when the stop signal came first.
  asio::awaitable<std::optional<StepOutcome>> join_front() {
    if (!stop_) co_return co_await handles_.front().join();
    if (stop_->is_set()) co_return std::nullopt;
    auto first = co_await (handles_.front().join() || stop_->wait());
    if (first.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
  }

  void record(runtime::StepResult& result) {
    print("    [" + result.step_id + "] " + (result.success ? "done" : "FAILED") + " (" +
          std::to_string(result.iterations) + " iterations)\n");
    (void)note_halted();
    if (!result.success) {
      overall_success_ = false;
      const auto* step = find_step(pipeline_, result.step_id);
      if (step && std::holds_alternative<config::ToolStep>(step->kind) && !run_error_) {
        run_error_ = "deterministic tool step '" + result.step_id + "' failed: " + result.output;
      }
    }
    outputs_.insert_or_assign(result.step_id, result.output);
    results_.insert_or_assign(result.step_id, result);
  }

  asio::awaitable<void> skip(const std::string& id, std::string reason) {
    print("    [" + id + "] skipped (" + reason + ")\n");
    co_await publish(events::StepSkipped{id, std::move(reason)});
    skipped_.insert(id);
  }

  // Parsed as written, then each value token filled: inserted text stays data.
  std::expected<bool, std::string> evaluate_condition(const config::PipelineStep& step) const {
    auto fill = [&](std::string_view token) {
      return substitute_step_templates_uncapped(token, inputs_, outputs_);
    };
    auto holds = config::evaluate_when_filled(*step.when, fill);
    if (holds) return *holds;
    return std::unexpected(
        "step '" + step.id +
        "' when-expression eval failed after substitution: " + holds.error().message() +
        " (resolved: " + substitute_step_templates_uncapped(*step.when, inputs_, outputs_) + ")");
  }

  StepRunContext run_context(const std::string& id) const {
    return {id, stream_, request_.correlation_id, rt_.bus, rt_.approval_timeout, stop_, writes_};
  }

  std::optional<std::string> approval_channel() const {
    if (pipeline_.approval_channel) return pipeline_.approval_channel;
    return rt_.approval_channel;
  }

  std::expected<asio::awaitable<StepOutcome>, std::string> make_task(
      const config::PipelineStep& step) {
    if (const auto* tool = std::get_if<config::ToolStep>(&step.kind)) {
      ToolStepInput in{run_context(step.id),
                       resumed_,
                       memory_,
                       rt_.project_root,
                       rt_.catalog,
                       rt_.executor,
                       rt_.orchestrator,
                       approval_channel(),
                       tool->tool,
                       render_tool_args(tool->args, inputs_, outputs_)};
      return tool_step_task(std::move(in));
    }
    if (const auto* ask = std::get_if<config::AskStep>(&step.kind)) {
      AskStepInput in{run_context(step.id), rt_.store,
                      substitute_step_templates(ask->ask, inputs_, outputs_),
                      ask->channel ? ask->channel : rt_.reasoning_channel};
      return [](AskStepInput in) -> asio::awaitable<StepOutcome> {
        co_return co_await ask_step_task(std::move(in));
      }(std::move(in));
    }
    const auto& agent_step = std::get<config::AgentStep>(step.kind);
    auto agent = rt_.project->agents.find(agent_step.agent);
    if (agent == rt_.project->agents.end()) {
      return std::unexpected("agent '" + agent_step.agent + "' not found for step '" + step.id +
                             "'");
    }
    if (!rt_.llm) {
      return std::unexpected("step '" + step.id + "' runs agent '" + agent_step.agent +
                             "' but no LLM provider is configured; add an `llm:` section to "
                             "project.yml");
    }
    const auto& config = rt_.project->config;
    runtime::AgentStepInput in;
    in.context = runtime::ContextConfig::from(config.runtime ? config.runtime->context
                                                             : config::ContextWindowConfig{});
    in.approval_channel = approval_channel();
    in.approval_timeout = rt_.approval_timeout;
    in.step_id = step.id;
    in.agent = agent->second;
    in.task = substitute_step_templates(agent_step.task, inputs_, outputs_);
    for (const auto& dep : step.depends_on) {
      if (auto it = outputs_.find(dep); it != outputs_.end()) {
        in.dependency_context += "## Output from step '" + dep + "':\n" + it->second + "\n\n";
      }
    }
    in.provider = rt_.llm;
    in.orchestrator = rt_.orchestrator;
    in.bus = rt_.bus;
    in.store = rt_.store;
    in.executor = rt_.executor;
    in.catalog = rt_.catalog;
    in.memory = memory_;
    in.run_stream_id = stream_;
    in.working_dir = rt_.project_root.string();
    in.correlation_id = request_.correlation_id;
    in.default_max_iterations = config.defaults.max_iterations;
    in.fresh_context = step.context && step.context->mode == config::StepContextMode::Fresh;
    in.resumed = resumed_;
    in.rate_limiter = rate_limiter_;
    in.stop = stop_;
    in.writes = writes_;
    if (auto policy = rt_.agent_policies.find(agent_step.agent);
        policy != rt_.agent_policies.end()) {
      in.agent_policy = policy->second;
    }
    return runtime::agent_step_loop(std::move(in));
  }

  struct Resolution {
    std::optional<std::string> chosen;
    std::optional<events::OutputResolutionVia> via;
    std::optional<std::string> output;
  };

  Resolution resolve_output() {
    Resolution r;
    if (!pipeline_.output) return r;
    std::optional<std::string> error;
    if (const auto* single = std::get_if<config::StepOutput>(&*pipeline_.output)) {
      if (skipped_.contains(single->step)) {
        error = "output step '" + single->step + "' was skipped";
      } else {
        r.chosen = single->step;
        r.via = events::OutputResolutionVia::step();
      }
    } else {
      const auto& any = std::get<config::AnyOfOutput>(*pipeline_.output);
      std::vector<std::string> passed;
      for (const auto& candidate : any.any_of) {
        if (skipped_.contains(candidate)) {
          passed.push_back(candidate);
          continue;
        }
        r.chosen = candidate;
        r.via = events::OutputResolutionVia::any_of(std::move(passed));
        break;
      }
      if (!r.chosen) {
        error = "all any_of outputs were skipped: [" + join_ids(any.any_of) + "]";
      }
    }
    if (r.chosen) {
      if (auto it = outputs_.find(*r.chosen); it != outputs_.end()) r.output = it->second;
    }
    if (error && !run_error_) run_error_ = std::move(error);
    return r;
  }

  // Stops the tasks already started, closes the run's records and returns the error.
  asio::awaitable<std::expected<RunPipelineResult, std::string>> abort(std::string error) {
    // Commands still running end first, their shells' ends recorded with why.
    if (rt_.shell_pool) {
      co_await rt_.shell_pool->close_session(
          stream_, error == kRunStopped ? "workflow_stopped" : "workflow_aborted");
    }
    co_await cancel_and_await(handles_, kAbortGrace);
    handles_.clear();
    // A shell a cancelled task started meanwhile ends before the run does.
    if (rt_.shell_pool) co_await rt_.shell_pool->close_session(stream_, "workflow_end");
    // A stop of many runs may have recorded this one's end with theirs.
    if (request_.owner_note->keep_end(
            runtime::RunOwnerNote::Completion{false, std::nullopt, error})) {
      co_await publish(events::WorkflowCompleted{false});
      if (self_run_ || resumed_) {
        co_await publish_completion(
            events::PipelineCompleted{pipeline_.name, false, std::nullopt, error});
      }
    } else {
      error = std::string(kRunStopped);
    }
    co_return std::unexpected(std::move(error));
  }

  PipelineRunRequest request_;
  const runtime::Runtime& rt_;
  util::StdoutWriter& out_;
  config::PipelineConfig pipeline_;
  StepTextMap inputs_;
  bool self_run_ = true;
  bool resumed_ = false;
  // The run's start claimed its request (and noted its owner with it).
  bool claimed_ = false;
  // The run has its owner noted: from here on its end is recorded.
  bool started_ = false;
  std::string stream_;
  engine::tools::RunMemoryPtr memory_;
  std::shared_ptr<runtime::RunRateLimiter> rate_limiter_;
  StepTextMap outputs_;
  std::map<std::string, runtime::StepResult> results_;
  std::set<std::string, std::less<>> skipped_;
  std::optional<std::string> run_error_;
  bool overall_success_ = true;
  std::vector<StepTaskHandle> handles_;
  std::shared_ptr<const util::OneShot> stop_;
  // Shared with the run's step tasks.
  events::RunWritesPtr writes_;
  StreamOpened opened_;
  // The run's shell records its events through writes_ while the run lasts.
  runtime::StreamWrites::Attachment session_writes_;
};

}  // namespace

events::RunWritesPtr make_run_writes(const runtime::Runtime& rt,
                                     std::shared_ptr<const util::OneShot> stop, bool bounded) {
  // Nothing but the run's own end would end a wait on a lock that is never
  // released.
  const bool bound = !stop || bounded;
  return std::make_shared<events::RunWrites>(
      std::move(stop), events::report_on_standard_error, events::kBusyWritePause,
      bound ? std::optional<std::chrono::milliseconds>(rt.busy_write_bound) : std::nullopt);
}

asio::awaitable<std::expected<RunPipelineResult, std::string>> run_pipeline(
    PipelineRunRequest request, const runtime::Runtime& rt, util::StdoutWriter& out,
    std::shared_ptr<const util::OneShot> stop, StreamOpened opened) {
  const auto& pipelines = rt.project->pipelines;
  auto found = pipelines.find(request.pipeline);
  if (found == pipelines.end()) {
    std::vector<std::string> names;
    for (const auto& [name, _] : pipelines) names.push_back(name);
    co_return std::unexpected("pipeline '" + request.pipeline + "' not found. Available: " +
                              (names.empty() ? std::string("(none)") : join_ids(names)));
  }
  // Refused before any event: under serve the router records the refusal as
  // the run's failure.
  if (auto checked = check_pipeline_inputs(request.pipeline, found->second, request.inputs);
      !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  config::PipelineConfig pipeline = found->second;
  auto levels = config::dag_levels(pipeline);
  if (!levels) {
    co_return std::unexpected("failed to build execution plan: " + levels.error().message());
  }
  PipelineRun run(std::move(request), rt, out, std::move(pipeline), std::move(stop),
                  std::move(opened));
  co_return co_await run.run(*levels);
}

}  // namespace kavo::handlers
