// Serve-mode routing subcommand: the synchronous build on a multi-thread
// runtime, a store watcher and the event router, until SIGINT or SIGTERM.
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/loader.hpp"
#include "events/store/watcher.hpp"
#include "handlers/event_router.hpp"
#include "probe.hpp"
#include "runtime/runtime.hpp"
#include "util/async/oneshot.hpp"
#include "util/async/runtime.hpp"
#include "util/io/stdout_writer.hpp"

namespace kavo::probe {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Runs a store watcher and an event router over one shared runtime, on worker threads, until a
// signal arrives or the router finishes by itself. The start order matters: watcher first, then
// the store's highest sequence, then the router that begins from it, and "ready" only after the
// watcher has reported back. Stopping takes the router down before the watcher and prints the
// router's two counts.
constexpr const char* kServeUsage =
    "serve PROJECT_DIR [--all | PIPELINE...] [--poll-interval-ms N]";

struct ServeArgs {
  std::filesystem::path dir;
  // Has two meanings: a set lists the pipelines named, and nullopt stands for --all. It starts as
  // an empty set so that names can be inserted directly.
  handlers::EventRouter::ServedSet served = std::set<std::string>{};
  std::chrono::milliseconds poll{100};
};

asio::awaitable<int> serve_probe(ServeArgs a, asio::any_io_executor workers) {
  auto project = config::load_project(a.dir);
  if (!project) co_return fail(project.error().message());
  runtime::RuntimeBuilder builder(std::move(*project), a.dir, connectors::RouterInProcess::Running);
  auto built = std::move(builder).build(runtime::McpInput{}, workers);
  if (!built) co_return fail(built.error());
  // The runtime is shared and const because the router receives its own share of it, next to the
  // one held here.
  auto rt = std::make_shared<const runtime::Runtime>(std::move(*built));
  // Signals are caught from here on, so a stop sent after "ready" is never lost.
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  // Shared ownership lets the watcher's callback hold the flag by itself, independent of this
  // coroutine's frame.
  auto watching = std::make_shared<util::OneShot>();
  auto watcher = events::store::StoreWatcher::start(workers, rt->store, rt->bus,
                                                    events::store::WatcherSettings{a.poll, 256, 16},
                                                    [watching](std::uint64_t) { watching->set(); });
  auto from = co_await rt->store->max_global_seq();
  if (!from) co_return fail(from.error().message());
  auto router = handlers::EventRouter::start(workers, rt, std::move(a.served), *from);
  // Holds back "ready" until the watcher's callback has fired, so whoever waits for that line does
  // not act too early.
  co_await watching->wait();
  auto& out = util::stdout_writer();
  out.write("ready\n");
  (void)out.flush();
  // The operator completes with whichever side finishes first and cancels the other.
  co_await (signals.async_wait(asio::use_awaitable) || router->finished());
  auto counts = co_await router->stop();
  co_await watcher.shutdown();
  out.write("stopped " + std::to_string(counts.interrupted) + " " +
            std::to_string(counts.detached) + "\n");
  (void)out.flush();
  co_return 0;
}

int serve_command(std::span<const std::string> args) {
  if (args.empty()) return usage_error(kServeUsage);
  ServeArgs a;
  a.dir = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--all") {
      // Wins wherever it stands: names given before it are dropped here, and later ones are
      // skipped because the set is gone.
      a.served = std::nullopt;
    } else if (args[i] == "--poll-interval-ms") {
      if (i + 1 >= args.size()) return usage_error(kServeUsage);
      try {
        // The increment consumes the number, so the loop does not also take it for a pipeline
        // name.
        a.poll = std::chrono::milliseconds(std::stoull(args[++i]));
      } catch (const std::exception&) {
        return usage_error(kServeUsage);
      }
    } else if (a.served) {
      a.served->insert(args[i]);
    }
  }
  util::MultiThreadRuntime rt(4);
  return rt.block_on(serve_probe(std::move(a), rt.executor()));
}

}  // namespace

KAVO_PROBE_COMMAND("serve", kServeUsage, serve_command);

}  // namespace kavo::probe
