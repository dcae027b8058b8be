#include "runtime/dead_runs.hpp"

#include <optional>

#include "events/store/own_request.hpp"
#include "events/store/request_owner.hpp"

namespace kavo::runtime {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kPipelinePrefix = "pipeline: ";

struct Opening {
  std::string pipeline;
  std::optional<util::Uuid> correlation_id;
};

// What the run's opening events say, or nothing when the run is already closed.
std::optional<Opening> opening_of(const std::vector<events::Event>& events) {
  Opening opening;
  bool named = false;
  for (const auto& event : events) {
    if (event.kind.get_if<events::PipelineCompleted>()) return std::nullopt;
    if (named) continue;
    if (const auto* requested = event.kind.get_if<events::PipelineRequested>()) {
      opening = {requested->pipeline, event.correlation_id};
      named = true;
    } else if (const auto* started = event.kind.get_if<events::WorkflowStarted>()) {
      std::string_view message = started->user_message;
      if (message.starts_with(kPipelinePrefix)) message.remove_prefix(kPipelinePrefix.size());
      opening = {std::string(message), event.correlation_id};
      named = true;
    }
  }
  return opening;
}

std::string process_ended_error(std::int64_t pid) {
  std::string text = kRunProcessEnded;
  text.replace(text.find("{}"), 2, std::to_string(pid));
  return text;
}

}  // namespace

asio::awaitable<std::vector<std::string>> settle_dead_runs(events::EventBusPtr bus,
                                                           std::string proc_root) {
  std::vector<std::string> settled;
  const auto& store = bus->store();
  auto owners =
      co_await store->request_owners_with_prefix(std::string(events::store::kRunOwnerPrefix));
  if (!owners) co_return settled;
  for (auto& [key, owner] : *owners) {
    if (!events::store::request_owner_known_dead(owner, proc_root)) continue;
    // Another process starting now may settle the same run: the one that
    // removes the note closes it.
    auto claimed = co_await store->forget_request_owner(key, owner);
    if (!claimed || !*claimed) continue;
    std::string stream_id = key.substr(events::store::kRunOwnerPrefix.size());
    auto events = co_await store->read_stream(stream_id, 0);
    if (!events) continue;
    auto opening = opening_of(*events);
    if (!opening) continue;
    auto closing =
        events::Event::create(stream_id,
                              events::PipelineCompleted{opening->pipeline, false, std::nullopt,
                                                        process_ended_error(owner.pid)},
                              "engine");
    closing.correlation_id = opening->correlation_id;
    if (co_await bus->publish(std::move(closing))) settled.push_back(std::move(stream_id));
  }
  co_return settled;
}

asio::awaitable<void> record_run_owner(events::store::EventStorePtr store, std::string stream_id) {
  co_await events::store::record_own_request(std::move(store),
                                             events::store::run_owner_key(stream_id));
}

}  // namespace kavo::runtime
