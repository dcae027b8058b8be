// cursor: get and set of a connector's cursor in a project's cursor file,
// opened as the runtime's asynchronous build opens it.
#include <iostream>

#include "config/loader.hpp"
#include "connectors/cursor_store.hpp"
#include "events/store/store_backend.hpp"
#include "probe.hpp"
#include "util/async/runtime.hpp"

namespace kavo::probe {
namespace {

constexpr std::string_view kUsage =
    "cursor PROJECT_DIR get NAME | cursor PROJECT_DIR set NAME VALUE";

int cursor(std::span<const std::string> args) {
  // The argument count is checked together with the verb, so "set" without a VALUE falls through
  // to the usage error, and args[1] is read only when it exists.
  const bool get = args.size() == 3 && args[1] == "get";
  const bool set = args.size() == 4 && args[1] == "set";
  if (!get && !set) return usage_error(kUsage);
  const std::filesystem::path root(args[0]);
  auto project = config::load_project(root);
  if (!project) return fail("error: " + project.error().message());
  // The backend comes from the project's own store setting, which is why the project must load
  // before a cursor can be read or written.
  auto backend = events::store::resolve_store_backend(project->config.store, root);
  if (!backend) return fail("error: project.store: " + backend.error().message());
  auto store = connectors::open_cursor_store(root, *backend);
  if (!store) return fail("failed to open cursor store: " + store.error().message());
  util::CurrentThreadRuntime runtime;
  if (get) {
    auto found = runtime.block_on((*store)->get(args[2]));
    if (!found) return fail(found.error().message());
    // Two layers are unwrapped: the outer one reports a failed read, the inner one a cursor that
    // was never stored. The latter prints "absent" and still returns 0.
    std::cout << (*found ? "cursor " + **found : std::string("absent")) << "\n";
    return 0;
  }
  auto done = runtime.block_on((*store)->set(args[2], args[3]));
  if (!done) return fail(done.error().message());
  std::cout << "ok\n";
  return 0;
}

KAVO_PROBE_COMMAND("cursor", kUsage, cursor);

}  // namespace
}  // namespace kavo::probe
