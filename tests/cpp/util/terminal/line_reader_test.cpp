#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "terminal/pipe_terminal.hpp"
#include "util/async/runtime.hpp"

namespace kavo::util {
namespace {

using namespace std::chrono_literals;
using testing::PipeTerminal;

TEST(LineReader, LinesPipedAtOnceAnswerPromptsInOrderAndTheLastLineNeedsNoLineEnd) {
  PipeTerminal term;
  term.type("first\nsecond\r\nthird");
  term.close_input();
  auto& reader = term.reader();
  EXPECT_EQ(reader.read_prompt_line_blocking(), "first\n");
  EXPECT_EQ(reader.read_prompt_line_blocking(), "second\r\n");
  EXPECT_EQ(reader.read_prompt_line_blocking(), "third");
  EXPECT_EQ(reader.read_prompt_line_blocking(), std::nullopt);
  EXPECT_TRUE(reader.ended());
}

TEST(LineReader, ALineLongerThanOneBlockComesWhole) {
  PipeTerminal term;
  const std::string long_line(100000, 'x');
  std::thread typist([&] {
    term.type(long_line + "\nnext\n");
    term.close_input();
  });
  EXPECT_EQ(term.reader().read_prompt_line_blocking(), long_line + "\n");
  EXPECT_EQ(term.reader().read_prompt_line_blocking(), "next\n");
  typist.join();
}

// A waiting prompt gets the next line before the stream, and the stream gets
// the following one; when input ends the stream sees the end after the kept lines.
TEST(LineReader, APromptIsServedBeforeTheLineStream) {
  PipeTerminal term;
  CurrentThreadRuntime runtime;
  std::vector<std::string> seen;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Named, so that the coroutines' captures outlive the statements spawning them.
    auto read_stream = [&]() -> asio::awaitable<void> {
      while (auto line = co_await term.reader().read_stream_line()) seen.push_back("stream " + *line);
      seen.push_back("stream end");
    };
    auto read_prompt = [&]() -> asio::awaitable<void> {
      // Both wait before the first byte arrives.
      asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
      co_await pause.async_wait(asio::use_awaitable);
      auto line = co_await term.reader().read_prompt_line();
      seen.push_back("prompt " + line.value_or("none"));
    };
    auto stream = spawn(executor, read_stream());
    auto prompt = spawn(executor, read_prompt());
    asio::steady_timer pause(executor, 150ms);
    co_await pause.async_wait(asio::use_awaitable);
    term.type("answer\n");
    co_await prompt.join();
    term.type("message\n");
    term.close_input();
    co_await stream.join();
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"prompt answer\n", "stream message\n", "stream end"}));
}

// A stream read that loses a race against a timer takes no line.
TEST(LineReader, ACancelledStreamReadTakesNothing) {
  using namespace asio::experimental::awaitable_operators;
  PipeTerminal term;
  CurrentThreadRuntime runtime;
  runtime.block_on([&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
    auto raced = co_await (term.reader().read_stream_line() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
  }());
  term.type("kept\n");
  EXPECT_EQ(term.reader().read_prompt_line_blocking(), "kept\n");
}

}  // namespace
}  // namespace kavo::util
