/*
 * Resolves the project directory, locates its store and requires the store file before any runtime
 * exists, so the first failure returns as the command's result. The browser coroutine then runs to
 * its end on this thread.
 */
#include "cli/commands.hpp"
#include "cli/observe/mod.hpp"
#include "cli/setup.hpp"
#include "util/async/runtime.hpp"

namespace kavo::cli {

CommandResult run_observe_command(const Observe& args) {
  auto project_dir = resolve_project_dir(args.dir);
  if (!project_dir) return std::unexpected(std::move(project_dir.error()));
  auto backend = locate_project_store(*project_dir);
  if (!backend) return std::unexpected(std::move(backend.error()));
  if (auto present = require_store_file(*backend); !present) return present;
  util::CurrentThreadRuntime runtime;
  return runtime.block_on(observe::observe_main(std::move(*backend), *project_dir, args.run));
}

}  // namespace kavo::cli
