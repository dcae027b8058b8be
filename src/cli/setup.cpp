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

}  // namespace kavo::cli
