/*
 * Turns a list of stopped runs into groups of events, one group per run, and appends them all with
 * one owner-checked write. The vectors `groups`, `notes` and `stops` grow together, so index k
 * means the same run in each of them and in the write's result. An end taken from a note is a
 * claim: it is given back when it cannot be written, so that the run can still record its own. The
 * background form does the same work and then sets a one-shot for those waiting.
 */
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
                                                std::string error, StopRecordFailed failed) {
  // Leaves before any end is taken, so every note stays as it was.
  if (!bus || runs.empty()) co_return 0;
  std::vector<events::store::OwnedEvents> groups;
  // Per group: its run's note, and whether it records a stop (else the
  // run's own completion).
  std::vector<RunOwnerNotePtr> notes;
  std::vector<bool> stops;
  for (const auto& run : runs) {
    if (!run.note) continue;
    auto noted = run.note->take_end();
    if (!noted) {
      if (auto kept = run.note->kept_completion()) {
        auto& [owned, completion] = *kept;
        auto named = events::store::parse_run_owner_key(owned.key);
        if (!named) continue;
        events::store::OwnedEvents group{{}, owned.key, owned.owner};
        group.events.push_back(
            events::Event::create(named->stream_id,
                                  events::PipelineCompleted{run.pipeline, completion.success,
                                                            std::move(completion.final_output),
                                                            std::move(completion.error)},
                                  run.source)
                .with_correlation(run.correlation_id));
        groups.push_back(std::move(group));
        notes.push_back(run.note);
        stops.push_back(false);
      }
      continue;
    }
    auto named = events::store::parse_run_owner_key(noted->key);
    if (!named) {
      // The end was already taken above, but without a stream id no event can be built, so it is
      // returned to the run.
      run.note->give_back_end();
      continue;
    }
    events::store::OwnedEvents group{{}, noted->key, noted->owner};
    group.events.push_back(
        events::Event::create(named->stream_id, events::WorkflowCompleted{false}, "engine")
            .with_correlation(run.correlation_id));
    // `error` is copied rather than moved, because the later runs in the loop need it too.
    group.events.push_back(
        events::Event::create(named->stream_id,
                              events::PipelineCompleted{run.pipeline, false, std::nullopt, error},
                              run.source)
            .with_correlation(run.correlation_id));
    groups.push_back(std::move(group));
    notes.push_back(run.note);
    stops.push_back(true);
  }
  if (groups.empty()) co_return 0;
  auto written = co_await bus->publish_all_as_owner(std::move(groups));
  if (!written) {
    // Only the runs whose ends the stop took are left open by it: a run that
    // ended on its own still has its completion to write, as before the stop.
    std::size_t open = 0;
    // With stops {true, false, true}, a failed write gives back the first and third ends and
    // reports 2 open runs.
    for (std::size_t k = 0; k < notes.size(); ++k) {
      if (!stops[k]) continue;
      notes[k]->give_back_end();
      ++open;
    }
    if (failed && open > 0) failed(open, written.error());
    co_return 0;
  }
  // A group not appended was closed already: by another process, which took
  // this one for dead, or, for a completion, by the run itself.
  std::size_t recorded = 0;
  // With stops {true, false, true} and written {true, true, false}, the second run's note learns
  // its completion is recorded and the count is 1.
  for (std::size_t k = 0; k < written->size(); ++k) {
    if (!stops[k]) {
      if ((*written)[k]) notes[k]->completion_recorded();
    } else if ((*written)[k]) {
      ++recorded;
    }
  }
  co_return recorded;
}

namespace {

// Takes the runs by value: close_stopped_runs reads them by reference across its wait, so this
// frame has to own them.
asio::awaitable<void> close_then_set(events::EventBusPtr bus, std::vector<StoppedRun> runs,
                                     std::string error, std::shared_ptr<util::OneShot> recorded,
                                     StopRecordFailed failed) {
  (void)co_await close_stopped_runs(std::move(bus), runs, std::move(error), std::move(failed));
  // Reached after a failed write too, so it tells waiters that the attempt is over, not that the
  // ends are stored.
  recorded->set();
}

}  // namespace

void start_closing_stopped_runs(asio::any_io_executor executor, events::EventBusPtr bus,
                                std::vector<StoppedRun> runs, std::string error,
                                std::shared_ptr<util::OneShot> recorded, StopRecordFailed failed) {
  asio::co_spawn(std::move(executor),
                 close_then_set(std::move(bus), std::move(runs), std::move(error),
                                std::move(recorded), std::move(failed)),
                 asio::detached);
}

}  // namespace kavo::runtime
