// Setup steps shared by the commands: the project directory, the loaded
// project, where its event log lives and the command's own async runtime, and
// for the pipeline-running commands the engine runtime and the channels that
// answer approvals and `ask:` steps. Each yields its value or the command's
// complete error text.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "approval/approval_channel.hpp"
#include "approval/build_channels.hpp"
#include "config/loader.hpp"
#include "events/bus.hpp"
#include "events/store/store_backend.hpp"
#include "runtime/runtime.hpp"
#include "util/async/runtime.hpp"

namespace kavo::cli {

// The `--dir` value unchanged (a relative path stays relative), else the
// working directory.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_project_dir(
    const std::optional<std::filesystem::path>& dir);

// Fails when nothing exists at project.yml, else loads the project. A command
// that only looks at the project's shape may keep placeholders of unset
// variables as written. Keys the project's records ignore, tools/*.py files
// that brought no tools, and the settings project_warnings names are warned
// about on standard error.
[[nodiscard]] std::expected<config::LoadedProject, std::string> require_project(
    const std::filesystem::path& project_dir, config::UnsetEnv unset_env = config::UnsetEnv::Fail);

// With project.yml: the project's `store:` setting resolved under the
// directory, read from project.yml alone (nothing else of the project is
// loaded). Without: .kavo/events.db under the directory, nothing read. Opens
// nothing.
[[nodiscard]] std::expected<events::store::StoreBackend, std::string> locate_project_store(
    const std::filesystem::path& project_dir);

// For commands that read the store themselves: a SQLite location where no file
// exists fails with the no-event-store text and `missing_note` after it; one
// this user may not reach or read fails with the path and the system's reason.
[[nodiscard]] std::expected<void, std::string> require_store_file(
    const events::store::StoreBackend& backend,
    std::string_view missing_note = "Run a pipeline first or check --dir.");

// The command's current-thread async runtime, run on the calling thread.
[[nodiscard]] std::expected<std::unique_ptr<util::CurrentThreadRuntime>, std::string>
build_command_runtime();

// The two runtimes of a server: its workers, and the one thread where stop
// signals are taken and their record written, which ends first.
struct ServerRuntimes {
  std::unique_ptr<util::MultiThreadRuntime> workers;
  std::unique_ptr<util::MultiThreadRuntime> stopping;  // destroyed before `workers`
};

// The stop's thread starts first: under a limit on processes the workers take
// what is left, and the stop keeps its thread.
[[nodiscard]] std::expected<ServerRuntimes, std::string> build_server_runtimes();

// The default approval channel handed to the engine builder: "terminal" for
// `--approval terminal`, none for any other `--approval` value (judged again
// when the channels start), else the project's `default_approval_channel` when
// it configures `approvals:`, else "terminal".
[[nodiscard]] std::optional<std::string> resolve_approval_channel(
    const std::optional<std::string>& approval, const config::LoadedProject& project);

// The engine runtime of a pipeline-running command, built on the caller's executor.
[[nodiscard]] boost::asio::awaitable<std::expected<runtime::Runtime, std::string>> build_engine(
    runtime::RuntimeBuilder builder);

// Stops what the engine runtime runs beyond its pipelines: connectors and
// outputs, then the MCP servers.
[[nodiscard]] boost::asio::awaitable<void> shutdown_engine(const runtime::Runtime& runtime);

// The approval and reasoning channels a command started. The command stops
// them at its end, approval channels first, each in start order.
class CommandChannels {
 public:
  CommandChannels() = default;
  CommandChannels(CommandChannels&&) noexcept = default;
  CommandChannels& operator=(CommandChannels&&) noexcept = default;

  void add_approval(approval::RunningChannel channel);
  void add_reasoning(approval::RunningChannel channel);
  // Stops every channel, approval channels first, each in start order.
  [[nodiscard]] boost::asio::awaitable<void> stop();

 private:
  std::vector<approval::RunningChannel> approvals_;
  std::vector<approval::RunningChannel> reasoning_;
};

// Builds and starts the project's `approvals:` entries, reporting each one
// that failed to start, or waits for its address, on standard error. Nothing
// is replayed.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>>
start_configured_approval_channels(CommandChannels& channels, const config::ProjectConfig& project,
                                   events::EventBusPtr bus, approval::TerminalUse terminal,
                                   approval::BusyAddress busy);

// Checks the `--approval` value, starts the approval channels on `bus` and
// re-delivers the approval requests an earlier process left undecided.
// `callback_url` belongs to the webhook mode, which is refused. `busy` is
// BusyAddress::Wait under `serve` alone.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> start_approval_channels(
    CommandChannels& channels, const config::ProjectConfig& project, events::EventBusPtr bus,
    const std::optional<std::string>& approval, const std::optional<std::string>& callback_url,
    approval::BusyAddress busy);

// Starts the terminal reasoning channel on `bus` and re-delivers pending `ask:`
// requests of earlier processes.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> start_reasoning_channel(
    CommandChannels& channels, events::EventBusPtr bus);

}  // namespace kavo::cli
