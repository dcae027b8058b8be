/*
 * Holds the steps that commands share around their real work: finding and loading the project,
 * locating the store, building runtimes and the engine, starting channels and ending everything
 * again. A failure that must stop the command comes back as error text in std::expected, while
 * problems it can live with are printed to standard error. The directory from resolve_project_dir
 * feeds require_project, and the loaded project in turn decides the approval channel and the
 * engine. Started channels gather in the caller's CommandChannels, which has to be stopped
 * explicitly because stopping is asynchronous.
 */
#include "cli/setup.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iterator>
#include <system_error>
#include <utility>

#include "approval/build_channels.hpp"
#include "approval/replay.hpp"
#include "approval/terminal_channel.hpp"
#include "cli/project_warnings.hpp"
#include "cli/tool_import_warnings.hpp"
#include "config/store_setting.hpp"
#include "connectors/factories.hpp"
#include "reasoning/replay.hpp"
#include "util/file/file_presence.hpp"
#include "util/text/escape_controls.hpp"

namespace kavo::cli {
namespace {

namespace fs = std::filesystem;

// project.yml counts as missing only where the path leads nowhere: one this
// user may not reach or read goes on to the loader, which says why it cannot
// be read.
bool project_file_missing(const fs::path& project_dir) {
  return util::file_missing(project_dir / "project.yml");
}

// The one-line text, then what the reader said about the fault (line, column,
// reason) on the next line. That can quote the file's bytes: no control
// character of theirs reaches the terminal.
std::string load_failure(const config::ConfigError& error) {
  std::string text = "failed to load project: " + error.message();
  if (auto detail = error.detail(); detail && !detail->empty()) {
    text += '\n';
    text += util::escape_controls(*detail, util::Newline::Replace);
  }
  return text;
}

// One line each on standard error; loading goes on.
void warn_unknown_keys(const std::vector<config::UnknownKey>& keys) {
  for (const auto& [file, key] : keys) {
    const std::string line = "warning: unknown key `" +
                             util::escape_controls(key, util::Newline::Replace) + "` in " +
                             util::escape_controls(file, util::Newline::Replace) + " (ignored)\n";
    std::fputs(line.c_str(), stderr);
  }
}

// The keys of the `connectors:` and `outputs:` entries that no built-in type
// reads: those entries stay YAML values when the project loads, so their
// records are read here, to be warned about beside project.yml's own keys.
void add_plugin_entry_keys(config::LoadedProject& project, const fs::path& project_dir) {
  auto keys = connectors::unknown_entry_keys(project.config.connectors, project.config.outputs);
  if (keys.empty()) return;
  const std::string file = (project_dir / "project.yml").string();
  auto& listed = project.unknown_keys;
  // The new keys go right after the leading run of project.yml's own, so that the warnings of one
  // file stay together. With `a` from project.yml and `b` from an agent's file listed, adding `c`
  // gives a, c, b. If the list is empty or starts with another file, they go to the front.
  auto after_file =
      std::find_if(listed.begin(), listed.end(),
                   [&](const config::UnknownKey& known) { return known.file != file; });
  std::vector<config::UnknownKey> added;
  for (auto& key : keys) added.push_back({file, std::move(key)});
  listed.insert(after_file, std::make_move_iterator(added.begin()),
                std::make_move_iterator(added.end()));
}

}  // namespace

std::expected<fs::path, std::string> resolve_project_dir(const std::optional<fs::path>& dir) {
  // A given directory is returned without a look at the disk; a wrong one shows up later, when
  // project.yml is not found in it.
  if (dir) return *dir;
  std::error_code ec;
  // The overload with an error code turns a working directory that was deleted or cannot be
  // reached into error text instead of an exception.
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected("cannot determine current directory: " + ec.message());
  return cwd;
}

std::expected<config::LoadedProject, std::string> require_project(const fs::path& project_dir,
                                                                  config::UnsetEnv unset_env) {
  // Tested before loading so that a directory that is no project gets the hint to run `kavo init`
  // rather than a loader's error.
  if (project_file_missing(project_dir)) {
    return std::unexpected("no project.yml found in " + project_dir.string() +
                           ". Run `kavo init` first.");
  }
  config::LoadLimits limits;
  // Only the treatment of unset environment variables is the caller's choice; the other limits
  // keep their defaults.
  limits.unset_env = unset_env;
  // The project's tools are imported once here, so each file that failed is
  // warned about once; the runtime's second discovery stays silent.
  auto discovery = config::python_tool_discovery();
  ToolImportWarnings warning_discovery(
      *discovery, [](const std::string& line) { std::fputs(line.c_str(), stderr); });
  auto project = config::load_project(project_dir, warning_discovery, limits);
  if (!project) {
    return std::unexpected(load_failure(project.error()));
  }
  // Has to run before the next call, which prints the list that this one extends.
  add_plugin_entry_keys(*project, project_dir);
  warn_unknown_keys(project->unknown_keys);
  for (const auto& line : project_warnings(*project)) std::fputs((line + "\n").c_str(), stderr);
  return std::move(*project);
}

std::expected<events::store::StoreBackend, std::string> locate_project_store(
    const fs::path& project_dir) {
  if (project_file_missing(project_dir)) {
    // Without a project.yml the default location is returned, whether or not a database exists
    // there. Callers that need an existing one ask require_store_file next.
    return events::store::StoreBackend::Sqlite{project_dir / ".kavo" / "events.db"};
  }
  // The store: setting alone: reading the log needs no agent, tool or
  // environment variable of the project, and runs none of its Python.
  auto store = config::read_store_setting(project_dir);
  if (!store) {
    return std::unexpected(load_failure(store.error()));
  }
  auto backend = events::store::resolve_store_backend(*store, project_dir);
  // The prefix names the setting to correct, since the resolver's message alone need not mention
  // it.
  if (!backend) return std::unexpected("project.store: " + backend.error().message());
  return std::move(*backend);
}

std::expected<void, std::string> require_store_file(const events::store::StoreBackend& backend,
                                                    std::string_view missing_note) {
  const auto* sqlite = backend.sqlite();
  // Only a SQLite store is a local file that can be looked for. Any other backend passes untested,
  // so success here does not mean that the store can be reached.
  if (sqlite == nullptr) return {};
  auto presence = util::probe_file_for_reading(sqlite->path);
  // A probe that fails is kept apart from a missing file: the file may well exist, and the note
  // about a missing store would mislead.
  if (!presence) return std::unexpected("failed to open event store: " + presence.error());
  if (*presence == util::FilePresence::Present) return {};
  return std::unexpected("no event store found at " + sqlite->path.string() + ". " +
                         std::string(missing_note));
}

std::expected<std::unique_ptr<util::CurrentThreadRuntime>, std::string> build_command_runtime() {
  try {
    // The constructor reports failure by throwing; catching it here lets commands handle this like
    // their other errors.
    return std::make_unique<util::CurrentThreadRuntime>();
  } catch (const std::exception& error) {
    return std::unexpected(std::string("failed to create async runtime: ") + error.what());
  }
}

std::expected<ServerRuntimes, std::string> build_server_runtimes() {
  auto stopping = util::MultiThreadRuntime::make(1);
  if (!stopping) return std::unexpected(std::move(stopping.error()));
  auto workers = util::MultiThreadRuntime::make();
  // If the workers cannot be made, the stopping runtime is destroyed on return, so the caller gets
  // both runtimes or neither.
  if (!workers) return std::unexpected(std::move(workers.error()));
  return ServerRuntimes{std::move(*workers), std::move(*stopping)};
}

// Names the channel the engine should use, and must stay in step with start_approval_channels,
// which decides what is actually started. An explicit choice beats project.yml: "terminal" gives
// that name, and any other value gives none, even when the project has a default. Without a
// choice, a project that lists approvals supplies its own default, and one that lists none gets
// the terminal.
std::optional<std::string> resolve_approval_channel(const std::optional<std::string>& approval,
                                                    const config::LoadedProject& project) {
  if (approval) {
    if (*approval == "terminal") return std::string("terminal");
    return std::nullopt;
  }
  if (!project.config.approvals.empty()) return project.config.default_approval_channel;
  return std::string("terminal");
}

// Takes the builder by value so that the coroutine's frame owns it across every suspension;
// build_async then consumes it.
boost::asio::awaitable<std::expected<runtime::Runtime, std::string>> build_engine(
    runtime::RuntimeBuilder builder) {
  co_return co_await std::move(builder).build_async();
}

// Plugins have finished shutting down before the MCP servers are told to. The runtime is held by
// reference, so the caller must keep it alive until this completes.
boost::asio::awaitable<void> shutdown_engine(const runtime::Runtime& runtime) {
  co_await runtime.shutdown_plugins();
  co_await runtime.shutdown_mcp_servers();
}

void CommandChannels::add_approval(approval::RunningChannel channel) {
  approvals_.push_back(std::move(channel));
}

void CommandChannels::add_reasoning(approval::RunningChannel channel) {
  reasoning_.push_back(std::move(channel));
}

boost::asio::awaitable<void> CommandChannels::stop() {
  // The lists are emptied before the first suspension, so a second stop(), even one made while
  // this one still waits, finds nothing and no channel is shut down twice. Clearing is explicit
  // because a moved-from container has no guaranteed content.
  auto approvals = std::move(approvals_);
  auto reasoning = std::move(reasoning_);
  approvals_.clear();
  reasoning_.clear();
  // Channels end one after another, approvals before reasoning, so a slow one delays those behind
  // it.
  for (auto& channel : approvals) co_await std::move(channel).shutdown();
  for (auto& channel : reasoning) co_await std::move(channel).shutdown();
}

// Starts what project.yml lists under approvals. Only a failure of the build as a whole is
// returned; a single channel that fails is reported on standard error and the rest go on. Success
// therefore does not promise that any channel is running.
boost::asio::awaitable<std::expected<void, std::string>> start_configured_approval_channels(
    CommandChannels& channels, const config::ProjectConfig& project, events::EventBusPtr bus,
    approval::TerminalUse terminal, approval::BusyAddress busy) {
  if (project.approvals.empty()) co_return std::expected<void, std::string>{};
  auto built = co_await approval::build_approval_channels(project.approvals, std::move(bus), {},
                                                          terminal, busy);
  if (!built) co_return std::unexpected(std::move(built.error()));
  for (const auto& [name, why] : built->failed) {
    // Names and reasons can come from outside (a bot API's reply): no control
    // sequence of theirs reaches the terminal.
    const std::string line =
        "approval channel '" + util::escape_controls(name, util::Newline::Replace) +
        "' failed to start: " + util::escape_controls(why, util::Newline::Replace) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  for (auto& channel : built->running) {
    // The notice is printed before the next line moves the channel away.
    if (channel.notice) std::fprintf(stderr, "%s\n", channel.notice->c_str());
    channels.add_approval(std::move(channel));
  }
  std::fflush(stderr);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> start_approval_channels(
    CommandChannels& channels, const config::ProjectConfig& project, events::EventBusPtr bus,
    const std::optional<std::string>& approval, const std::optional<std::string>&,
    approval::BusyAddress busy) {
  if (approval && *approval == "webhook") {
    co_return std::unexpected(
        "webhook approval requires the 'webhook' feature. Rebuild with --features webhook");
  }
  if (approval && *approval != "terminal") {
    co_return std::unexpected("unknown approval mode '" + *approval +
                              "'. Expected 'terminal' or 'webhook' (or remove --approval to use "
                              "project.yml::approvals)");
  }
  // After the two refusals above, a given mode can only be "terminal". It replaces the project's
  // configured channels instead of joining them.
  if (approval || project.approvals.empty()) {
    auto channel = approval::TerminalChannel::create();
    // The bus is passed on without a move because the replay below still needs it.
    auto started = co_await channel->start(bus);
    if (!started) co_return std::unexpected(std::move(started.error()));
    channels.add_approval(std::move(*started));
  } else {
    auto started = co_await start_configured_approval_channels(
        channels, project, bus, approval::TerminalUse::Allowed, busy);
    // Returns before the replay: without started channels nobody would be there to receive the old
    // requests.
    if (!started) co_return started;
  }
  // Requests earlier processes left undecided reach the channels just started.
  (void)co_await approval::replay_pending_approvals(bus, approval::kStartupReplayTimeout);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> start_reasoning_channel(
    CommandChannels& channels, events::EventBusPtr bus) {
  auto channel = approval::TerminalChannel::create();
  // Kept in a list of its own, which stop() ends after the approval channels. The channel is
  // started before the replay so that it hears the replayed requests, and no branch here returns
  // an error.
  channels.add_reasoning(co_await channel->start_reasoning(bus));
  (void)co_await reasoning::replay_pending_reasoning(bus, approval::kStartupReplayTimeout);
  co_return std::expected<void, std::string>{};
}

}  // namespace kavo::cli
