/*
 * Opens the event store that a project's configuration selects, in a blocking and an awaitable
 * form. Both resolve the backend against the root; for SQLite they then create the parent
 * directory and probe the file, so trouble there is reported in its own words before the store is
 * opened. The blocking form accepts SQLite alone, while the awaitable one passes other backends
 * straight to the open. Failures come back as text whose prefix names the step that failed.
 */
#include "runtime/store_open.hpp"

#include "events/store/factory.hpp"
#include "events/store/store_backend.hpp"
#include "util/file/directory_tree.hpp"
#include "util/file/file_presence.hpp"

namespace kavo::runtime {
namespace {

std::expected<void, std::string> create_store_directory(const std::filesystem::path& dir) {
  auto made = util::make_directory_tree(dir);
  if (!made)
    return std::unexpected("failed to create store directory " + dir.string() + ": " +
                           made.error());
  return {};
}

// A log this user may not reach or read is named with the system's reason;
// SQLite would say only that it cannot open "database file".
std::expected<void, std::string> check_readable(const std::filesystem::path& file) {
  auto presence = util::probe_file_for_reading(file);
  if (!presence) return std::unexpected("failed to open event store: " + presence.error());
  return {};
}

}  // namespace

std::expected<events::store::EventStorePtr, std::string> open_project_store(
    const config::LoadedProject& project, const std::filesystem::path& root) {
  auto backend = events::store::resolve_store_backend(project.config.store, root);
  if (!backend) return std::unexpected("project.store: " + backend.error().message());
  const auto* sqlite = backend->sqlite();
  // Refused here, before any directory is created.
  if (!sqlite) {
    return std::unexpected("project.store backend " + backend->debug_string() +
                           " requires async open \xE2\x80\x94 call RuntimeBuilder::build_async or "
                           "inject a pre-built store");
  }
  // A bare file name such as "events.db" has an empty parent path and needs no directory;
  // "data/events.db" gives "data".
  const auto dir = sqlite->path.parent_path();
  if (!dir.empty()) {
    if (auto made = create_store_directory(dir); !made) return std::unexpected(made.error());
  }
  if (auto readable = check_readable(sqlite->path); !readable) {
    return std::unexpected(std::move(readable.error()));
  }
  auto opened = events::store::open_store(*backend);
  if (!opened) return std::unexpected("failed to open event store: " + opened.error().message());
  return std::move(*opened);
}

// Both parameters are references and the body starts running only when awaited, so the project and
// the root must still be alive then.
boost::asio::awaitable<std::expected<events::store::EventStorePtr, std::string>>
open_project_store_async(const config::LoadedProject& project, const std::filesystem::path& root) {
  auto backend = events::store::resolve_store_backend(project.config.store, root);
  if (!backend) co_return std::unexpected("project.store: " + backend.error().message());
  // `sqlite` points into `backend`, which stays in the frame until the open below has finished.
  if (const auto* sqlite = backend->sqlite()) {
    const auto dir = sqlite->path.parent_path();
    if (!dir.empty()) {
      if (auto made = create_store_directory(dir); !made) co_return std::unexpected(made.error());
    }
    if (auto readable = check_readable(sqlite->path); !readable) {
      co_return std::unexpected(std::move(readable.error()));
    }
  }
  auto opened = co_await events::store::open_store_async(*backend);
  if (!opened) {
    co_return std::unexpected("failed to open event store: " + opened.error().message());
  }
  co_return std::move(*opened);
}

}  // namespace kavo::runtime
