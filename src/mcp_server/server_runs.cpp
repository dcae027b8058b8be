#include "mcp_server/server_runs.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <set>
#include <utility>
#include <vector>

namespace kavo::mcp_server {

struct ServerRuns::State {
  std::mutex mutex;
  bool stopping = false;
  std::set<std::shared_ptr<util::OneShot>> live;  // each run's own stop
  util::OneShot drained;                          // set once stopping and none is live
};

namespace {

using RunOutcome = std::expected<handlers::RunPipelineResult, std::string>;
using State = std::shared_ptr<ServerRuns::State>;

// A run's place among the live ones, left however the run ends.
class LiveRun {
 public:
  LiveRun(State state, std::shared_ptr<util::OneShot> stop)
      : state_(std::move(state)), stop_(std::move(stop)) {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) stop_->set();
    state_->live.insert(stop_);
  }
  ~LiveRun() {
    std::lock_guard lock(state_->mutex);
    state_->live.erase(stop_);
    if (state_->stopping && state_->live.empty()) state_->drained.set();
  }
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

 private:
  State state_;
  std::shared_ptr<util::OneShot> stop_;
};

asio::awaitable<RunOutcome> run_counted(State state, PipelineRunner inner,
                                        handlers::PipelineRunRequest request,
                                        std::shared_ptr<const util::OneShot> stop) {
  auto own_stop = std::make_shared<util::OneShot>();
  LiveRun live(std::move(state), own_stop);
  // The caller's stop reaches the run on the caller's thread, before the
  // caller goes on (a cancelled task's answer then follows the run's stop,
  // not a hop through the scheduler), and only until the run returns.
  std::optional<std::stop_callback<std::function<void()>>> forward;
  if (stop) forward.emplace(stop->token(), std::function<void()>([own_stop] { own_stop->set(); }));
  co_return co_await inner(std::move(request), own_stop);
}

}  // namespace

ServerRuns::ServerRuns() : state_(std::make_shared<State>()) {}

PipelineRunner ServerRuns::runner(PipelineRunner inner) const {
  return [state = state_, inner = std::move(inner)](handlers::PipelineRunRequest request,
                                                    std::shared_ptr<const util::OneShot> stop) {
    return run_counted(state, inner, std::move(request), std::move(stop));
  };
}

asio::awaitable<void> ServerRuns::stop_all(const TaskStore& tasks,
                                           std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::shared_ptr<util::OneShot>> live;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    live.assign(state_->live.begin(), state_->live.end());
    if (state_->live.empty()) state_->drained.set();
  }
  for (const auto& stop : live) stop->set();
  (void)co_await state_->drained.wait_for(bound);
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
