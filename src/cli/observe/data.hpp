// The three loads of the terminal browser. All of them only read the store;
// the run list and the held run's events are read incrementally, reaching the
// state a load from scratch would.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "cli/observe/app.hpp"
#include "events/store/store_backend.hpp"

namespace kavo::cli::observe {

// One stream's events from `from_seq` on. Error: "failed to read stream {}: {}".
boost::asio::awaitable<std::expected<std::vector<events::Event>, std::string>> read_stream_events(
    events::store::EventStorePtr store, std::string stream_id, std::uint64_t from_seq = 1);

// Reloads the run list; the selection follows its stream, else falls to row 0.
boost::asio::awaitable<std::expected<void, std::string>> refresh_runs(ObserveApp& app);

// Reloads the selected run's events and graph and resets the pane selections.
boost::asio::awaitable<std::expected<void, std::string>> load_graph_pipeline(ObserveApp& app);

// The view's start-up before the terminal is touched: opens the store,
// loads the runs, selects `run` when given and present, loads its events.
// Errors: "failed to open event store: {}" or the load's own text.
boost::asio::awaitable<std::expected<ObserveApp, std::string>> start_observe(
    events::store::StoreBackend backend, std::filesystem::path project_dir,
    std::optional<std::string> run);

// The pipeline file of a pipeline name: "pipelines/{}.yml", else ".yaml";
// none for a name that is not a plain file name.
[[nodiscard]] std::optional<std::filesystem::path> pipeline_file(
    const std::filesystem::path& project_dir, std::string_view pipeline);

}  // namespace kavo::cli::observe
