// Serve mode: PipelineRequested events become pipeline runs. The router takes
// the requests for the pipelines it serves from the bus, runs each one on the
// requesting event's own stream as a task it keeps, and records each outcome
// as one PipelineCompleted from "kavo-serve".
//
// A request is run once per process: requests the engine wrote itself (self
// runs and fork-resumes carry their own PipelineRequested) and streams that
// already started a workflow are skipped. Two serve processes sharing a store
// still both run a request that a third party appends.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "events/bus.hpp"
#include "runtime/runtime.hpp"
#include "util/async/oneshot.hpp"
#include "util/id/uuid.hpp"
#include "util/io/stdout_writer.hpp"

namespace kavo::handlers {

// How long stop() waits in all for the runs it interrupts.
inline constexpr std::chrono::seconds kRouterStopBound{5};

struct RouterStopCounts {
  std::size_t interrupted = 0;  // runs still going when stop() was called
  std::size_t detached = 0;     // of those, the ones still going at the bound
};

class EventRouter : public std::enable_shared_from_this<EventRouter> {
 public:
  // None: every pipeline name is served, also names the project lacks.
  using ServedSet = std::optional<std::set<std::string>>;

  // Subscribes to the runtime's bus before it returns, so every event
  // published afterwards is seen, and starts the receive loop on `executor`.
  [[nodiscard]] static std::shared_ptr<EventRouter> start(
      boost::asio::any_io_executor executor, std::shared_ptr<const runtime::Runtime> runtime,
      ServedSet served, util::StdoutWriter& out = util::stdout_writer());

  EventRouter(const EventRouter&) = delete;
  EventRouter& operator=(const EventRouter&) = delete;

  // Returns once the receive loop has ended: its subscription closed, or stop().
  boost::asio::awaitable<void> finished() const;

  // Stops taking events and interrupts every run in flight, then waits for
  // them at most `bound` in all; runs still going are left to themselves.
  // Each accepted request has exactly one PipelineCompleted afterwards.
  boost::asio::awaitable<RouterStopCounts> stop(
      std::chrono::steady_clock::duration bound = kRouterStopBound);

  // Publishes PipelineCompleted on `stream_id` with the source "kavo-serve",
  // then checkpoints the store; failures of either are ignored.
  static boost::asio::awaitable<void> publish_completion(events::EventBusPtr bus,
                                                         std::string stream_id,
                                                         std::string pipeline, bool success,
                                                         std::optional<std::string> final_output,
                                                         std::optional<std::string> error,
                                                         util::Uuid correlation_id);

 private:
  struct RunEntry;
  struct Outcome {
    bool success = false;
    std::optional<std::string> final_output;
    std::optional<std::string> error;
  };

  EventRouter(boost::asio::any_io_executor executor, std::shared_ptr<const runtime::Runtime> runtime,
              ServedSet served, util::StdoutWriter& out);

  boost::asio::awaitable<void> run();
  [[nodiscard]] boost::asio::awaitable<bool> accepts(const events::Event& event) const;
  void spawn_run(std::string pipeline, std::string stream_id,
                 std::map<std::string, std::string> inputs, util::Uuid correlation_id);
  boost::asio::awaitable<Outcome> handle_pipeline_requested(const RunEntry& entry) const;
  // Publishes the entry's completion unless it already has one.
  boost::asio::awaitable<void> complete(std::shared_ptr<RunEntry> entry, Outcome outcome);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const runtime::Runtime> runtime_;
  ServedSet served_;
  util::StdoutWriter& out_;
  events::Subscription subscription_;
  std::shared_ptr<util::OneShot> stopping_ = std::make_shared<util::OneShot>();
  std::shared_ptr<util::OneShot> loop_ended_ = std::make_shared<util::OneShot>();
  mutable std::mutex mutex_;
  std::uint64_t next_run_ = 0;
  std::map<std::uint64_t, std::shared_ptr<RunEntry>> runs_;  // in flight, by acceptance
};

}  // namespace kavo::handlers
