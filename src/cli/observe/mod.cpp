/*
 * Runs the browser as one coroutine: it loads the data, takes over the terminal, then repeats
 * draw, wait, handle. Four sources feed the wait, each pairing a poll that takes something with a
 * wait_ready that only waits. Input and fork polls leave what they took in a shared Taken, which
 * the loop reads once it knows the source. The first handler error ends the loop and becomes the
 * result, returned after the terminal is back.
 */
#include "cli/observe/mod.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <random>
#include <variant>

#include "cli/observe/data.hpp"
#include "cli/observe/fork.hpp"
#include "cli/observe/interval_timer.hpp"
#include "cli/observe/terminal.hpp"
#include "cli/observe/terminal_input.hpp"
#include "cli/observe/ui.hpp"
#include "cli/observe/wait_any.hpp"

namespace kavo::cli::observe {
namespace {

namespace asio = boost::asio;
using Done = std::expected<void, std::string>;
using namespace std::chrono_literals;

constexpr auto kRefreshPeriod = 2s;
constexpr auto kProgressPeriod = 500ms;

// Compares code and character only, so callers that care about Control or Alt test them
// separately.
bool is_char(const Key& key, char32_t c) {
  return key.code == KeyCode::Char && key.ch == c;
}

asio::awaitable<Done> refresh_and_load(ObserveApp& app) {
  // A failed refresh returns its own error and the graph load is not tried.
  if (auto done = co_await refresh_runs(app); !done) co_return done;
  co_return co_await load_graph_pipeline(app);
}

// What one wait of the loop took.
struct Taken {
  // At most one of the two is set after a wait; timer ticks set neither.
  std::optional<InputEvent> input;
  std::optional<ForkOutcome> outcome;
};

// Positions in the sources array, compared with the index that wait_any returns; a new source
// needs a value here and a matching array slot.
enum Source : std::size_t { kInput = 0, kRefresh = 1, kFork = 2, kProgress = 3 };

}  // namespace

// Tests run from top to bottom and the first match returns. A key without a meaning here falls
// through to success, so it causes one redraw and nothing else.
asio::awaitable<Done> handle_key(ObserveApp& app, const Key& key) {
  // Modifiers are ignored but for Control+c, which must be Control alone.
  if (is_char(key, U'q') || key.code == KeyCode::Esc ||
      (is_char(key, U'c') && key.control && !key.alt)) {
    // Only sets the flag: the loop sees it after the next draw and then leaves.
    app.quit = true;
    co_return Done{};
  }
  if (key.code == KeyCode::Tab) co_return co_await apply_action(app, Action::NextPane);
  if (key.code == KeyCode::BackTab) co_return co_await apply_action(app, Action::PrevPane);
  if (key.code == KeyCode::Down || is_char(key, U'j'))
    co_return co_await apply_action(app, Action::Down);
  if (key.code == KeyCode::Up || is_char(key, U'k'))
    co_return co_await apply_action(app, Action::Up);
  if (key.code == KeyCode::Enter) co_return co_await apply_action(app, Action::Enter);
  if (is_char(key, U'f')) co_return co_await apply_action(app, Action::ToggleFreeze);
  if (is_char(key, U'r')) co_return co_await refresh_and_load(app);
  if (is_char(key, U'R')) app.open_fork_popup();
  co_return Done{};
}

asio::awaitable<Done> observe_main(events::store::StoreBackend backend,
                                   std::filesystem::path project_dir,
                                   std::optional<std::string> run) {
  // Steps 1 to 5 leave the terminal untouched.
  auto started = co_await start_observe(std::move(backend), project_dir, std::move(run));
  if (!started) co_return std::unexpected(std::move(started.error()));
  ObserveApp app = std::move(*started);

  // Entered only after the loads succeeded, so a start-up error is returned while the terminal is
  // still in its normal state.
  auto terminal = Terminal::enter();
  if (!terminal) co_return std::unexpected(std::move(terminal.error()));

  const auto executor = co_await asio::this_coro::executor;
  TerminalInput input(executor);
  IntervalTimer refresh(executor, kRefreshPeriod);
  IntervalTimer progress(executor, kProgressPeriod);
  // Shared ownership, because a fork job can still hold the channel when this coroutine has
  // returned.
  auto channel = std::make_shared<ForkChannel>(kForkChannelCapacity);
  std::uint64_t jobs_started = 0;
  // Captures locals by reference, so it must not be kept beyond this coroutine. Jobs are numbered
  // from 1, and the number is returned so that the caller can tell its own job from others.
  const ForkStarter start_fork = [&](std::string parent, std::string step) {
    const std::uint64_t job = ++jobs_started;
    spawn_fork_resume(executor, app.project_dir, std::move(parent), std::move(step), job,
                      channel);
    return job;
  };

  Taken taken;
  std::array<WaitSource, 4> sources;
  // Assigns and tests in one expression: an empty poll leaves taken.input empty and reports that
  // nothing was taken.
  sources[kInput] = {[&] { return (taken.input = input.poll()).has_value(); },
                     [&] { return input.wait_ready(); }};
  sources[kRefresh] = {[&] { return refresh.poll(); }, [&] { return refresh.wait_ready(); }};
  sources[kFork] = {[&] {
                      auto got = channel->try_recv();
                      if (got) taken.outcome = std::move(*got);
                      return got.has_value();
                    },
                    [&] { return channel->wait_ready(); }};
  sources[kProgress] = {[&] { return progress.poll(); }, [&] { return progress.wait_ready(); }};
  std::minstd_rand random(std::random_device{}());

  Done result;
  for (;;) {
    // Sized anew on every pass, which is why a Resize event needs no branch of its own: handling
    // it means coming back here.
    Buffer buffer(terminal.value()->screen().width(), terminal.value()->screen().height());
    draw_observe(buffer, app);
    terminal.value()->screen().present(buffer);
    if (app.quit) break;

    // Clears the previous pass's event, so that a value read below comes from this wait.
    taken = {};
    const std::size_t source = co_await wait_any(sources, random);
    Done handled;
    if (source == kInput) {
      const InputEvent& event = *taken.input;
      // The end of input is a normal way out: result still holds success.
      if (event.kind == InputEvent::Kind::End) break;
      if (event.kind == InputEvent::Kind::Error) {
        result = std::unexpected("input error: " + event.error);
        break;
      }
      if (event.kind == InputEvent::Kind::Key) {
        // An open popup gets every key, so q or Tab then means whatever the popup makes of it.
        handled = app.popup ? co_await handle_popup_key(app, event.key, start_fork)
                            : co_await handle_key(app, event.key);
      }
    } else if (source == kRefresh) {
      // The tick was already taken by poll even when frozen, so no backlog of refreshes builds up
      // to run on unfreezing.
      if (!app.frozen) handled = co_await refresh_and_load(app);
    } else if (source == kFork) {
      handled = co_await handle_fork_outcome(app, std::move(*taken.outcome));
    } else {
      handled = co_await fork_progress(app);
    }
    if (!handled) {
      result = std::move(handled);
      break;
    }
  }

  // A job still running is not waited for; its outcome is dropped.
  channel->close();
  // Done before returning, so that the caller can print the error text on the normal screen.
  terminal.value()->leave();
  co_return result;
}

}  // namespace kavo::cli::observe
