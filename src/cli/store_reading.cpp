/*
 * Takes a reading command from its directory option to its body's result. The steps run in order,
 * each building on the ones before, and the first failure returns its text at once, so the store
 * is opened only after its file was checked. Errors of the steps and of the body leave through one
 * place, where they are escaped.
 */
#include "cli/store_reading.hpp"

#include "cli/setup.hpp"
#include "cli/terminal_style.hpp"
#include "events/store/factory.hpp"
#include "util/io/stdout_writer.hpp"
#include "util/text/escape_controls.hpp"

namespace kavo::cli {
namespace {

// Both parameters are values, so the coroutine's frame keeps the body alive while its awaitable is
// suspended.
boost::asio::awaitable<CommandResult> open_and_read(events::store::StoreBackend backend,
                                                    StoreReadingBody body) {
  auto store = co_await events::store::open_store_async(std::move(backend));
  if (!store) co_return std::unexpected("failed to open event store: " + store.error().message());
  co_return co_await body(std::move(*store), [](std::string_view text) { write_styled(text); });
}

CommandResult read(const std::optional<std::filesystem::path>& dir, StoreReadingBody body) {
  auto project_dir = resolve_project_dir(dir);
  if (!project_dir) return std::unexpected(std::move(project_dir.error()));
  auto backend = locate_project_store(*project_dir);
  if (!backend) return std::unexpected(std::move(backend.error()));
  if (auto file = require_store_file(*backend); !file) return file;
  auto runtime = build_command_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  return (*runtime)->block_on(open_and_read(std::move(*backend), std::move(body)));
}

}  // namespace

CommandResult read_project_store(const std::optional<std::filesystem::path>& dir,
                                 StoreReadingBody body) {
  auto result = read(dir, std::move(body));
  // Line breaks survive the escaping, so an error text of several lines keeps its shape.
  if (!result) return std::unexpected(util::escape_controls(result.error(), util::Newline::Keep));
  return result;
}

}  // namespace kavo::cli
