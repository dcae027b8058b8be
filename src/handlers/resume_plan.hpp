// Planning a fork-resume of a recorded run: which steps keep their recorded
// results (frozen) and which run again (the fork step and all downstream of
// it). Pure reading: nothing is written.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/loader.hpp"
#include "engine/tools/catalog.hpp"
#include "events/store/event_store.hpp"
#include "runtime/runtime.hpp"
#include "util/id/uuid.hpp"

namespace kavo::handlers {

struct ResumePlan {
  std::string pipeline;
  std::string parent_stream_id;  // the forked run's id: its stream, "#{n}" when it holds several
  std::string fork_at_step;
  std::vector<std::string> frozen_steps;     // in level order
  std::vector<std::string> reexecute_steps;  // in level order
  // (step id, tool name): no_resume tools a re-executed step may call.
  std::vector<std::pair<std::string, std::string>> shadowed_tools;
  std::map<std::string, std::string> inputs;
  util::Uuid parent_correlation_id;
  // Where the forked run lies: its stream and its number there.
  std::string parent_stream;
  std::size_t parent_run = 1;

  // Fields in declaration order up to parent_correlation_id (where the run
  // lies is in parent_stream_id already); shadowed_tools as [step, tool] pairs.
  [[nodiscard]] std::string to_json_text() const;
};

// `parent` is a run id: "{stream}#{n}", or a stream id naming its only run
// (a stream holding several is refused with the list of their ids). Without
// a catalogue, a tool counts as no_resume when the project's declarative
// tool of that name says so.
[[nodiscard]] boost::asio::awaitable<std::expected<ResumePlan, std::string>> build_resume_plan(
    events::store::EventStorePtr store, const config::LoadedProject& project,
    const engine::tools::ToolCatalog* catalog, std::string parent_stream_id, std::string fork_step);

// build_resume_plan on the runtime's store, project and catalogue.
[[nodiscard]] boost::asio::awaitable<std::expected<ResumePlan, std::string>> plan_resume(
    const runtime::Runtime& runtime, std::string parent_stream_id, std::string fork_step);

}  // namespace kavo::handlers
