// Pieces of the browser's loop: the interval timer, the wait over four
// sources, the key table and the terminate hook.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "cli/observe/interval_timer.hpp"
#include "cli/observe/mod.hpp"
#include "cli/observe/terminal.hpp"
#include "cli/observe/wait_any.hpp"
#include "observe/observe_fixture.hpp"
#include "util/async/runtime.hpp"

namespace kavo::cli::observe {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The timer runs on the awaiting coroutine's executor and lives in this coroutine's frame until
// the wait ends.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(IntervalTimer, FirstTickAtOnceMissedTicksInARowAndLostWaitsTakeNothing) {
  util::CurrentThreadRuntime rt;
  IntervalTimer timer(rt.executor(), 100ms);
  EXPECT_TRUE(timer.poll());
  EXPECT_FALSE(timer.poll());
  // With a 100 ms period, the ticks at 100 and 200 ms are due by now and the one at 300 ms is not,
  // hence two successful polls and then a refusal.
  rt.block_on(sleep_for(250ms));
  // Two ticks fell due while nobody waited: both come, one after the other.
  EXPECT_TRUE(timer.poll());
  EXPECT_TRUE(timer.poll());
  EXPECT_FALSE(timer.poll());

  // A wait that loses a race takes nothing: the tick is still there after.
  using namespace asio::experimental::awaitable_operators;
  auto lost = rt.block_on([&]() -> asio::awaitable<std::size_t> {
    // The next tick is still tens of milliseconds away, so the 1 ms sleep wins with index 1 and
    // the timer's wait is cancelled.
    auto won = co_await (timer.wait_ready() || sleep_for(1ms));
    co_return won.index();
  }());
  EXPECT_EQ(lost, 1u);
  // Takes the very tick the cancelled wait was waiting for, so the poll after it finds nothing.
  rt.block_on(timer.tick());
  EXPECT_FALSE(timer.poll());
}

TEST(WaitAny, NoSourceIsStarvedWhenAllAreReady) {
  util::CurrentThreadRuntime rt;
  std::array<int, 4> taken{};
  std::array<WaitSource, 4> sources;
  for (std::size_t i = 0; i < 4; ++i) {
    // The first function tries to take from the source and tells whether it did; the second waits
    // until trying again is worthwhile.
    sources[i] = {[] { return true; }, []() -> asio::awaitable<void> { co_return; }};
  }
  std::minstd_rand random(7);
  for (int turn = 0; turn < 1000; ++turn) ++taken[rt.block_on(wait_any(sources, random))];
  // An even share is 250 of 1000 turns; 150 leaves room for chance, while a fixed order of
  // preference would leave some source at 0.
  for (int count : taken) EXPECT_GT(count, 150);
}

TEST(WaitAny, WaitsUntilASourceIsReadyAndTakesFromItOnly) {
  util::CurrentThreadRuntime rt;
  IntervalTimer slow(rt.executor(), 1h), fast(rt.executor(), 30ms);
  // Both timers tick at once when new. Without taking those ticks first, slow would be ready too
  // and index 1 could win.
  ASSERT_TRUE(slow.poll());
  ASSERT_TRUE(fast.poll());
  std::array<WaitSource, 4> sources;
  auto never = []() -> asio::awaitable<void> { co_await sleep_for(1h); };
  sources[0] = {[] { return false; }, never};
  sources[1] = {[&] { return slow.poll(); }, [&] { return slow.wait_ready(); }};
  sources[2] = {[] { return false; }, never};
  sources[3] = {[&] { return fast.poll(); }, [&] { return fast.wait_ready(); }};
  std::minstd_rand random(1);
  EXPECT_EQ(rt.block_on(wait_any(sources, random)), 3u);
  // The second call shows that waits cancelled by the first do not spoil the sources for later
  // use.
  EXPECT_EQ(rt.block_on(wait_any(sources, random)), 3u);
}

class KeyTableTest : public testing::ObserveFixture {};

TEST_F(KeyTableTest, QuitKeysAndKeysThatDoNothing) {
  struct Case {
    Key key;
    bool quits;
  };
  const Case cases[] = {
      {Key::character(U'q'), true},
      {Key{KeyCode::Char, U'q', false, true}, true},  // Alt+q: modifiers ignored
      {Key::of(KeyCode::Esc), true},
      {Key{KeyCode::Char, U'c', true, false}, true},
      {Key{KeyCode::Char, U'c', true, true}, false},  // Alt+Control+c
      {Key::character(U'c'), false},
      {Key::character(U'Q'), false},
      {Key::character(U'J'), false},
      {Key::character(U'K'), false},
      {Key::character(U'F'), false},
  };
  for (const Case& c : cases) {
    // A new app for each key, so a quit flag set by one case cannot carry over to the next.
    ObserveApp app = loaded_app();
    auto done = run(handle_key(app, c.key));
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(app.quit, c.quits) << static_cast<int>(c.key.ch);
    EXPECT_FALSE(app.frozen);
  }
}

// A terminate handler is a plain function pointer and its lambda cannot capture, so the descriptor
// is passed through a global.
int g_pipe_write = -1;

TEST(RestoreTerminalHook, WritesItsBytesThenCallsThePreviousHook) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  g_pipe_write = fds[1];
  EXPECT_EXIT(
      {
        std::set_terminate([] {
          (void)!::write(g_pipe_write, "|previous", 9);
          _exit(7);
        });
        install_restore_terminal_hook(g_pipe_write);
        std::terminate();
      },
      ::testing::ExitedWithCode(7), "");
  ::close(fds[1]);
  char text[64] = {};
  // The child has exited and the parent's write end is closed, so this read returns what was
  // written, or 0 instead of blocking if nothing was.
  const ssize_t n = ::read(fds[0], text, sizeof text);
  ::close(fds[0]);
  EXPECT_EQ(std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0),
            std::string(kLeaveAlternateScreen) + "|previous");
}

}  // namespace
}  // namespace kavo::cli::observe
