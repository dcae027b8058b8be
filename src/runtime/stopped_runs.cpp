#include "runtime/stopped_runs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <optional>
#include <utility>

#include "events/store/request_owner.hpp"

namespace kavo::runtime {

namespace asio = boost::asio;

asio::awaitable<std::size_t> close_stopped_runs(events::EventBusPtr bus,
                                                const std::vector<StoppedRun>& runs,
                                                std::string error) {
  if (!bus || runs.empty()) co_return 0;
  std::vector<events::store::OwnedEvents> groups;
  std::vector<RunOwnerNotePtr> taken;
  for (const auto& run : runs) {
    if (!run.note) continue;
    auto noted = run.note->take_end();
    if (!noted) continue;
    auto named = events::store::parse_run_owner_key(noted->key);
    if (!named) {
      run.note->give_back_end();
      continue;
    }
    events::store::OwnedEvents group{{}, noted->key, noted->owner};
    group.events.push_back(
        events::Event::create(named->stream_id, events::WorkflowCompleted{false}, "engine")
            .with_correlation(run.correlation_id));
    group.events.push_back(
        events::Event::create(named->stream_id,
                              events::PipelineCompleted{run.pipeline, false, std::nullopt, error},
                              run.source)
            .with_correlation(run.correlation_id));
    groups.push_back(std::move(group));
    taken.push_back(run.note);
  }
  if (groups.empty()) co_return 0;
  auto written = co_await bus->publish_all_as_owner(std::move(groups));
  if (!written) {
    for (const auto& note : taken) note->give_back_end();
    co_return 0;
  }
  // A group not appended was closed already by another process, which took
  // this one for dead: its run has nothing left to record either.
  std::size_t recorded = 0;
  for (const bool appended : *written) recorded += appended ? 1 : 0;
  co_return recorded;
}

namespace {

asio::awaitable<void> close_then_set(events::EventBusPtr bus, std::vector<StoppedRun> runs,
                                     std::string error, std::shared_ptr<util::OneShot> recorded) {
  (void)co_await close_stopped_runs(std::move(bus), runs, std::move(error));
  recorded->set();
}

}  // namespace

void start_closing_stopped_runs(asio::any_io_executor executor, events::EventBusPtr bus,
                                std::vector<StoppedRun> runs, std::string error,
                                std::shared_ptr<util::OneShot> recorded) {
  asio::co_spawn(
      std::move(executor),
      close_then_set(std::move(bus), std::move(runs), std::move(error), std::move(recorded)),
      asio::detached);
}

}  // namespace kavo::runtime
