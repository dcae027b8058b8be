#include "cli/setup.hpp"

#include <exception>
#include <system_error>

namespace kavo::cli {
namespace {

namespace fs = std::filesystem;

bool something_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

std::expected<fs::path, std::string> resolve_project_dir(const std::optional<fs::path>& dir) {
  if (dir) return *dir;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected("cannot determine current directory: " + ec.message());
  return cwd;
}

std::expected<config::LoadedProject, std::string> require_project(const fs::path& project_dir) {
  if (!something_exists(project_dir / "project.yml")) {
    return std::unexpected("no project.yml found in " + project_dir.string() +
                           ". Run `kavo init` first.");
  }
  auto project = config::load_project(project_dir);
  if (!project) return std::unexpected("failed to load project: " + project.error().message());
  return std::move(*project);
}

std::expected<events::store::StoreBackend, std::string> locate_project_store(
    const fs::path& project_dir) {
  if (!something_exists(project_dir / "project.yml")) {
    return events::store::StoreBackend::Sqlite{project_dir / ".kavo" / "events.db"};
  }
  auto project = config::load_project(project_dir);
  if (!project) return std::unexpected("failed to load project: " + project.error().message());
  auto backend = events::store::resolve_store_backend(project->config.store, project_dir);
  if (!backend) return std::unexpected("project.store: " + backend.error().message());
  return std::move(*backend);
}

std::expected<void, std::string> require_store_file(const events::store::StoreBackend& backend) {
  const auto* sqlite = backend.sqlite();
  if (sqlite == nullptr || something_exists(sqlite->path)) return {};
  return std::unexpected("no event store found at " + sqlite->path.string() +
                         ". Run a pipeline first or check --dir.");
}

std::expected<std::unique_ptr<util::CurrentThreadRuntime>, std::string> build_command_runtime() {
  try {
    return std::make_unique<util::CurrentThreadRuntime>();
  } catch (const std::exception& error) {
    return std::unexpected(std::string("failed to create async runtime: ") + error.what());
  }
}

std::optional<std::string> resolve_approval_channel(const std::optional<std::string>& approval,
                                                    const config::LoadedProject& project) {
  if (approval) {
    if (*approval == "terminal") return std::string("terminal");
    return std::nullopt;
  }
  if (!project.config.approvals.empty()) return project.config.default_approval_channel;
  return std::string("terminal");
}

boost::asio::awaitable<std::expected<runtime::Runtime, std::string>> build_engine(
    runtime::RuntimeBuilder builder) {
  co_return co_await std::move(builder).build_async();
}

boost::asio::awaitable<void> shutdown_engine(const runtime::Runtime& runtime) {
  co_await runtime.shutdown_plugins();
  co_await runtime.shutdown_mcp_servers();
}

boost::asio::awaitable<void> CommandChannels::stop() {
  co_return;
}

boost::asio::awaitable<std::expected<void, std::string>> start_approval_channels(
    CommandChannels&, const config::ProjectConfig&, events::EventBusPtr,
    const std::optional<std::string>& approval, const std::optional<std::string>&) {
  if (approval && *approval == "webhook") {
    co_return std::unexpected(
        "webhook approval requires the 'webhook' feature. Rebuild with --features webhook");
  }
  if (approval && *approval != "terminal") {
    co_return std::unexpected("unknown approval mode '" + *approval +
                              "'. Expected 'terminal' or 'webhook' (or remove --approval to use "
                              "project.yml::approvals)");
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> start_reasoning_channel(
    CommandChannels&, events::EventBusPtr) {
  co_return std::expected<void, std::string>{};
}

}  // namespace kavo::cli
