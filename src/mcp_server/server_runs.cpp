#include "mcp_server/server_runs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>
#include <vector>

#include "handlers/run_pipeline.hpp"
#include "runtime/stopped_runs.hpp"

namespace kavo::mcp_server {

struct ServerRuns::State {
  // A run under way: its own stop, and what a stop records for it.
  struct Live {
    std::shared_ptr<util::OneShot> stop;
    runtime::StoppedRun closing;
  };

  std::mutex mutex;
  bool stopping = false;
  std::set<std::shared_ptr<Live>> live;
  // Runs that returned having kept their own end, whose completion their
  // task may still be recording.
  std::vector<runtime::StoppedRun> finishing;
  // The runs under way when the stop came, recorded once, then stopped.
  std::vector<std::shared_ptr<Live>> stopped;
  // Set once their record has its outcome.
  std::shared_ptr<util::OneShot> recorded = std::make_shared<util::OneShot>();
  util::OneShot drained;  // set once stopping and none is live
};

namespace {

using RunOutcome = std::expected<handlers::RunPipelineResult, std::string>;
using State = std::shared_ptr<ServerRuns::State>;
using Live = ServerRuns::State::Live;

// A run's place among the live ones, left however the run ends.
class LiveRun {
 public:
  LiveRun(State state, std::shared_ptr<Live> live)
      : state_(std::move(state)), live_(std::move(live)) {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) live_->stop->set();
    state_->live.insert(live_);
  }
  ~LiveRun() {
    std::lock_guard lock(state_->mutex);
    // A task records its run's completion once the run returned: a stop
    // before that is written records it with its own.
    std::erase_if(state_->finishing,
                  [](const runtime::StoppedRun& run) { return !run.note->kept_completion(); });
    if (!state_->stopping && live_->closing.note->kept_completion())
      state_->finishing.push_back(live_->closing);
    state_->live.erase(live_);
    if (state_->stopping && state_->live.empty()) state_->drained.set();
  }
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

 private:
  State state_;
  std::shared_ptr<Live> live_;
};

asio::awaitable<RunOutcome> run_counted(State state, PipelineRunner inner,
                                        handlers::PipelineRunRequest request,
                                        std::shared_ptr<const util::OneShot> stop) {
  auto own_stop = std::make_shared<util::OneShot>();
  // The note through which a stop may record the run's end for it.
  if (!request.owner_note) request.owner_note = std::make_shared<runtime::RunOwnerNote>();
  // A run given its stream is an MCP task's, whose end the task records as
  // "mcp"; a call's run records its own, as the engine.
  runtime::StoppedRun closing{request.owner_note, request.pipeline, request.correlation_id,
                              request.stream_id ? "mcp" : "engine"};
  // A call nobody can cancel is stopped only with the server: a log locked
  // for good must not hold its answer for as long as the server runs.
  if (!stop) request.bounded_busy_wait = true;
  LiveRun live(std::move(state), std::make_shared<Live>(Live{own_stop, std::move(closing)}));
  // The caller's stop reaches the run on the caller's thread, before the
  // caller goes on (a cancelled task's answer then follows the run's stop,
  // not a hop through the scheduler), and only until the run returns.
  std::optional<std::stop_callback<std::function<void()>>> forward;
  if (stop) forward.emplace(stop->token(), std::function<void()>([own_stop] { own_stop->set(); }));
  co_return co_await inner(std::move(request), own_stop);
}

}  // namespace

ServerRuns::ServerRuns(events::EventBusPtr bus, runtime::StopRecordFailed stop_record_failed)
    : state_(std::make_shared<State>()),
      bus_(std::move(bus)),
      stop_record_failed_(std::move(stop_record_failed)) {}

PipelineRunner ServerRuns::runner(PipelineRunner inner) const {
  return [state = state_, inner = std::move(inner)](handlers::PipelineRunRequest request,
                                                    std::shared_ptr<const util::OneShot> stop) {
    return run_counted(state, inner, std::move(request), std::move(stop));
  };
}

asio::awaitable<void> ServerRuns::record_stops() {
  bool first = false;
  std::vector<runtime::StoppedRun> closing;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopping) {
      first = true;
      state_->stopping = true;
      state_->stopped.assign(state_->live.begin(), state_->live.end());
      if (state_->live.empty()) state_->drained.set();
      closing.reserve(state_->stopped.size() + state_->finishing.size());
      for (const auto& run : state_->stopped) closing.push_back(run->closing);
      closing.insert(closing.end(), state_->finishing.begin(), state_->finishing.end());
      state_->finishing.clear();
    }
  }
  if (first) {
    // Each run would record its end only once its commands have ended, one
    // write after another behind the appends the runs queued: a process
    // killed soon after its stop signal (an MCP client's grace is two
    // seconds) would leave most of them open. So the ends are recorded
    // first, in one write that goes ahead of the queued ones, and the runs
    // are stopped only once it is done: a run whose end was taken returns
    // without writing, and the process must not end before the record does.
    // A run that ended on its own before the stop has its completion
    // recorded in the same write, unless it recorded it first.
    runtime::start_closing_stopped_runs(co_await asio::this_coro::executor, bus_,
                                        std::move(closing), std::string(handlers::kRunStopped),
                                        state_->recorded, stop_record_failed_);
  }
  co_await state_->recorded->wait();
}

asio::awaitable<void> ServerRuns::stop_all(const TaskStore& tasks,
                                           std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  co_await record_stops();
  for (const auto& run : state_->stopped) run->stop->set();
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left > std::chrono::steady_clock::duration::zero())
    (void)co_await state_->drained.wait_for(left);
  // A task records its run's end after the run returned.
  for (const auto& entry : tasks.list()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    (void)co_await entry->run->ended.wait_for(left);
  }
}

asio::awaitable<void> ServerRuns::finish_cancelled(const TaskStore& tasks,
                                                   std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (const auto& entry : tasks.list()) {
    if (entry->read_state().status != TaskStatus::Cancelled) continue;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    (void)co_await entry->run->ended.wait_for(left);
  }
}

}  // namespace kavo::mcp_server
