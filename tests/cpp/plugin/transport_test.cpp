// The transport against a peer scripted by the test, over two plain pipes.
#include "plugin/transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <string>
#include <vector>

#include "plugin/pipe_streams.hpp"
#include "util/async/runtime.hpp"
#include "util/async/test_support.hpp"
#include "util/process/async_pipe.hpp"

namespace kavo::plugin {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using util::testing::within;
using Outcome = JsonRpcTransport::Outcome;

// The first of the pair is the read end and the second the write end, as pipe2 fills them in; the
// structured bindings in SetUp rely on that order. O_CLOEXEC keeps the ends out of programs that
// are executed, where a stray write end would hold back end of file.
std::pair<util::UniqueFd, util::UniqueFd> make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

// Flattens both branches into one string so a test can compare them with a single literal. A JSON
// string keeps its quotes through dump(), so a result of "first" shows as "\"first\"" and cannot
// be mistaken for error text.
std::string show(const Outcome& outcome) {
  return outcome ? outcome->dump() : "error: " + outcome.error().message();
}

// Joins the transport to a scripted peer through two pipes, one for each direction, all on one
// runtime. Tests pass their script to run(), launch background requests with start(), and play the
// peer with peer_read_line() and peer_write().
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [to_peer_read, to_peer_write] = make_pipe();
    auto [from_peer_read, from_peer_write] = make_pipe();
    const auto executor = runtime.executor();
    transport = std::make_unique<JsonRpcTransport>(
        executor, pipe_writer(executor, std::move(to_peer_write)),
        pipe_reader(executor, std::move(from_peer_read)));
    // The peer takes the opposite ends. Every end has been moved to a single owner, so closing
    // peer_out is enough for the transport to read end of file.
    peer_in = std::make_unique<util::AsyncPipe>(executor, std::move(to_peer_read));
    peer_out = std::make_unique<util::AsyncPipe>(executor, std::move(from_peer_write));
  }

  template <typename T>
  T run(asio::awaitable<T> body) {
    // The 120 s limit covers the whole script, not a single step, so a request deadline meant
    // never to fire has to be longer than that.
    return runtime.block_on(within(120s, std::move(body)));
  }

  // The next line the transport wrote, without its line feed.
  asio::awaitable<std::string> peer_read_line() {
    // The buffer is searched before the pipe is read, because one read can bring several frames
    // and a further read would then wait for bytes that may never come.
    for (;;) {
      if (auto lf = peer_buffer.find('\n'); lf != std::string::npos) {
        std::string line = peer_buffer.substr(0, lf);
        // Takes the line feed along with the line: from "a\nb" the call returns "a" and leaves "b"
        // for the next one.
        peer_buffer.erase(0, lf + 1);
        co_return line;
      }
      char chunk[65536];
      auto got = co_await peer_in->read_some(chunk);
      // End of file and a read error both come back as "<end>"; a partial line stays in the buffer
      // and is not reported.
      if (!got || *got == 0) co_return "<end>";
      peer_buffer.append(chunk, *got);
    }
  }

  // The text is taken by value so that the coroutine owns the bytes while the write is suspended,
  // even when the caller passed a temporary.
  asio::awaitable<void> peer_write(std::string text) {
    auto written = co_await peer_out->write_all(text);
    // An EXPECT, since the ASSERT macros use a plain return, which a coroutine does not allow.
    EXPECT_TRUE(written);
  }

  asio::awaitable<Outcome> request(std::string method, std::optional<nlohmann::json> params,
                                   std::chrono::steady_clock::duration timeout = 10s) {
    return transport->request(std::move(method), std::move(params), timeout);
  }

  // Starts a request as a task of its own; its outcome's text lands in *result.
  struct Started {
    util::JoinHandle task;
    // Shared between the caller and the task, which fills it after start() has returned. It stays
    // empty until the outcome is known, so an empty string means the request is still pending.
    std::shared_ptr<std::string> result;
  };
  Started start(std::string method, std::optional<nlohmann::json> params,
                std::chrono::steady_clock::duration timeout = 10s) {
    auto result = std::make_shared<std::string>();
    // The lambda captures nothing and gets everything as parameters: those are kept in the
    // coroutine frame, while captures would die with the closure at the end of this statement. The
    // transport goes in by reference and must outlive the task.
    auto task = util::spawn(runtime.executor(),
                            [](JsonRpcTransport& t, std::string m, std::optional<nlohmann::json> p,
                               std::chrono::steady_clock::duration d,
                               std::shared_ptr<std::string> out) -> asio::awaitable<void> {
                              *out = show(co_await t.request(std::move(m), std::move(p), d));
                            }(*transport, std::move(method), std::move(params), timeout, result));
    return {task, result};
  }

  // Declared first and so destroyed last, after the transport and the pipes that were built on its
  // executor.
  util::CurrentThreadRuntime runtime;
  std::unique_ptr<JsonRpcTransport> transport;
  std::unique_ptr<util::AsyncPipe> peer_in;
  std::unique_ptr<util::AsyncPipe> peer_out;
  std::string peer_buffer;
};

// Frames are compared as exact text: absent params leave no key behind, object keys come out
// sorted, and a notification neither carries an id nor uses one up, so the second request gets id
// 2.
TEST_F(TransportTest, WritesExactFramesAndMatchesRepliesById) {
  run([&]() -> asio::awaitable<void> {
    auto first = start("first/method", std::nullopt);
    // Reading the frame before anything else is sent also fixes the order in which ids are given
    // out.
    EXPECT_EQ(co_await peer_read_line(), R"({"jsonrpc":"2.0","id":1,"method":"first/method"})");
    auto notified = co_await transport->notify("note", nlohmann::json{{"z", 1}, {"a", 2}});
    EXPECT_TRUE(notified);
    EXPECT_EQ(co_await peer_read_line(),
              R"({"jsonrpc":"2.0","method":"note","params":{"a":2,"z":1}})");
    auto second = start("second", nlohmann::json{{"z", 1}, {"a", {1, 2}}});
    EXPECT_EQ(co_await peer_read_line(),
              R"({"jsonrpc":"2.0","id":2,"method":"second","params":{"a":[1,2],"z":1}})");
    // Both replies go out in one write and in the opposite order to the requests, so matching by
    // arrival would swap the two results.
    co_await peer_write(R"({"jsonrpc":"2.0","id":2,"result":{"b":true}})"
                        "\n"
                        R"({"jsonrpc":"2.0","id":1,"result":"first"})"
                        "\n");
    co_await first.task.join();
    co_await second.task.join();
    EXPECT_EQ(*first.result, R"("first")");
    EXPECT_EQ(*second.result, R"({"b":true})");
  }());
}

TEST_F(TransportTest, TenRequestsAnsweredInReverseOrderEachGetTheirOwnReply) {
  constexpr int kCount = 10;
  run([&]() -> asio::awaitable<void> {
    std::vector<Started> calls;
    for (int i = 0; i < kCount; ++i) calls.push_back(start("echo", nlohmann::json{{"n", i}}));
    std::vector<std::string> lines;
    for (int i = 0; i < kCount; ++i) lines.push_back(co_await peer_read_line());
    std::string replies;
    // Each reply pairs a frame's id with the n from that same frame. If the frame with n 3 carries
    // id 4, its reply is {"id":4,"result":3}, and calls[3] must end up with "3" whatever the order
    // of arrival.
    for (int i = kCount - 1; i >= 0; --i) {
      auto frame = nlohmann::json::parse(lines[i]);
      replies +=
          R"({"id":)" + frame["id"].dump() + R"(,"result":)" + frame["params"]["n"].dump() + "}\n";
    }
    co_await peer_write(replies);
    for (int i = 0; i < kCount; ++i) {
      co_await calls[i].task.join();
      EXPECT_EQ(*calls[i].result, std::to_string(i));
    }
  }());
}

TEST_F(TransportTest, InboundLinesAreTakenOrDroppedOneByOne) {
  // {id} is the id of the request the line is meant for; a dropped line leaves
  // its request to time out.
  const struct {
    // Holds {id} exactly once; the placeholder is replaced with the real id before the line is
    // sent.
    const char* line;
    // The text show() gives for the request's outcome. The timeout text also marks the row as one
    // whose line must be dropped.
    const char* outcome;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":{id},"result":[1]})", "[1]"},
      {"  \t{\"id\":{id},\"result\":2}\r ", "2"},
      {"\u00a0{\"id\":{id},\"result\":3}\u2003", "3"},
      {R"({"id":{id}})", "null"},
      {R"({"id":{id},"result":null})", "null"},
      {R"({"id":{id},"result":1,"error":{"code":5,"message":"both","data":[9]}})",
       "error: rpc error 5: both"},
      {R"({"id":"{id}","result":1})", "error: request timed out"},
      {R"({"id":-{id},"result":1})", "error: request timed out"},
      {R"({"id":{id}.5,"result":1})", "error: request timed out"},
      {R"({"id":{id},"result":1,"result":2})", "error: request timed out"},
      {R"({"id":{id},"error":{"code":1}})", "error: request timed out"},
      {R"({"id":{id},"result":1} trailing)", "error: request timed out"},
      {R"(not json {id})", "error: request timed out"},
      {R"({"id":{id},"method":"x","result":1})", "error: request timed out"},
  };
  constexpr std::size_t kCount = std::size(cases);
  // Lives outside the script so that the results can still be compared after run() has returned.
  std::vector<Started> calls;
  run([&]() -> asio::awaitable<void> {
    // A line that is taken arrives long before its deadline; a dropped one leaves
    // its request to the (shorter) deadline.
    for (std::size_t i = 0; i < kCount; ++i) {
      const bool dropped = std::string_view(cases[i].outcome) == "error: request timed out";
      calls.push_back(start("m", nlohmann::json{{"case", i}}, dropped ? 2s : 60s));
    }
    std::string lines = "\n   \n";  // blank lines are skipped
    for (std::size_t i = 0; i < kCount; ++i) {
      auto frame = nlohmann::json::parse(co_await peer_read_line());
      // The case number travels in the params and leads from a frame back to its row, so the test
      // does not depend on which id a row was given.
      const auto index = frame["params"]["case"].get<std::size_t>();
      std::string line = cases[index].line;
      // Overwrites the four characters of {id}. With id 8 the row holding -{id} sends -8, and with
      // id 9 the row holding {id}.5 sends 9.5; neither may match a request.
      line.replace(line.find("{id}"), 4, frame["id"].dump());
      lines += line + "\n";
    }
    co_await peer_write(lines);
    for (auto& call : calls) co_await call.task.join();
  }());
  for (std::size_t i = 0; i < kCount; ++i)
    EXPECT_EQ(*calls[i].result, cases[i].outcome) << cases[i].line;
}

TEST_F(TransportTest, EndOfThePeersOutputFailsWaitersAtOnceAndLaterRequestsTimeOut) {
  run([&]() -> asio::awaitable<void> {
    // Deadlines far beyond the test's own limit: only the end of output ends them.
    auto one = start("a", std::nullopt, 1h);
    auto two = start("b", std::nullopt, 1h);
    (void)co_await peer_read_line();
    (void)co_await peer_read_line();
    // Both frames have been read by now, so both requests are already waiting when the transport's
    // input ends.
    peer_out->close();
    co_await one.task.join();
    co_await two.task.join();
    EXPECT_EQ(*one.result, "error: transport closed");
    EXPECT_EQ(*two.result, "error: transport closed");
    // The writer still works; nobody will ever answer.
    EXPECT_EQ(show(co_await request("c", std::nullopt, 50ms)), "error: request timed out");
    // The frame was written although its request timed out, and id 3 shows that numbering carried
    // on after the input ended.
    EXPECT_EQ(co_await peer_read_line(), R"({"jsonrpc":"2.0","id":3,"method":"c"})");
  }());
}

TEST_F(TransportTest, PeerRequestsAreAnsweredWithoutHoldingUpTheReader) {
  run([&]() -> asio::awaitable<void> {
    // A request whose frame is far larger than the pipe holds: its write blocks
    // (with the writer lock held) until the peer reads again.
    std::string big(4 << 20, 'x');
    // Goes first and is read in full, so that it is waiting for its reply before the large frame
    // occupies the writer.
    auto first = start("small", std::nullopt);
    EXPECT_EQ(co_await peer_read_line(), R"({"jsonrpc":"2.0","id":1,"method":"small"})");
    auto second = start("large", nlohmann::json{{"data", big}});
    // The peer asks things (their answers must wait for the writer), then answers
    // the small request, which must arrive although the writer is stuck.
    co_await peer_write(R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})"
                        "\n"
                        R"({"jsonrpc":"2.0","method":"notifications/anything"})"
                        "\n"
                        R"({"jsonrpc":"2.0","id":0,"method":"roots/list","params":{}})"
                        "\n"
                        R"({"jsonrpc":"2.0","id":1,"result":"small done"})"
                        "\n");
    co_await first.task.join();
    EXPECT_EQ(*first.result, R"("small done")");
    // The small reply has arrived while the large request is still pending.
    EXPECT_TRUE(second.result->empty());
    // Now the peer reads: the large frame, then the two answers.
    EXPECT_EQ(
        (co_await peer_read_line()).size(),
        std::string(R"({"jsonrpc":"2.0","id":2,"method":"large","params":{"data":""}})").size() +
            big.size());
    // The peer's ids come back as sent, the string "p-1" here and the number 0 next. The
    // notification between them gets no answer, so the two answers are adjacent lines.
    EXPECT_EQ(co_await peer_read_line(), R"({"jsonrpc":"2.0","id":"p-1","result":{}})");
    EXPECT_EQ(co_await peer_read_line(),
              R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"Method not found"}})");
    co_await peer_write("{\"id\":2,\"result\":\"large done\"}\n");
    co_await second.task.join();
    EXPECT_EQ(*second.result, R"("large done")");
  }());
}

TEST_F(TransportTest, APeerThatStopsReadingCannotHoldARequestPastItsDeadline) {
  run([&]() -> asio::awaitable<void> {
    std::string big(4 << 20, 'x');
    // The first frame fills the pipe and is cut short at its deadline; the second
    // times out while it waits for the writer lock.
    auto cut = start("large", nlohmann::json{{"data", big}}, 1s);
    // Its 100 ms run out well before the 1 s of the first request, while that one still occupies
    // the writer.
    auto queued = start("b", std::nullopt, 100ms);
    co_await cut.task.join();
    co_await queued.task.join();
    EXPECT_EQ(*cut.result, "error: request timed out");
    EXPECT_EQ(*queued.result, "error: request timed out");
    // The peer's input holds a partial frame: the stream is closed for good.
    auto later = co_await request("c", std::nullopt, 10s);
    // The kind matters: Io means the write itself was refused, whereas Timeout would mean the
    // request had waited out its 10 s.
    EXPECT_TRUE(!later && later.error().kind() == TransportError::Kind::Io) << show(later);
    auto notified = co_await transport->notify("n", std::nullopt);
    EXPECT_TRUE(!notified && notified.error().kind() == TransportError::Kind::Io);
  }());
}

TEST_F(TransportTest, AnOverlongLineIsSkippedAndReadingGoesOn) {
  run([&]() -> asio::awaitable<void> {
    // The closure is a named local because the coroutine reaches its captures through it, and so
    // it must exist until the coroutine has finished.
    auto peer = [&]() -> asio::awaitable<void> {
      (void)co_await peer_read_line();
      // One byte over the limit. The replacement swaps nine characters for nine, so the length
      // holds while the line starts like a reply to id 1; treating that beginning as an answer
      // would spoil the result.
      std::string flood(JsonRpcTransport::kMaxLineBytes + 1, ' ');
      flood.replace(0, 9, R"({"id":1,")");
      co_await peer_write(flood + "\n" + R"({"id":1,"result":"after the flood"})" + "\n");
    };
    // Runs both sides together, since the peer first waits for the request's frame and the request
    // then waits for the peer's reply. The peer yields nothing, so only the request's outcome is
    // left.
    auto reply = co_await (request("a", std::nullopt, 120s) && peer());
    EXPECT_EQ(show(reply), R"("after the flood")");
  }());
}

TEST_F(TransportTest, ClosedWriterFailsLaterWritesWithIo) {
  run([&]() -> asio::awaitable<void> {
    transport->close_writer();
    // Closing the writer reaches the peer as end of file, with no frame before it.
    EXPECT_EQ(co_await peer_read_line(), "<end>");
    auto later = co_await request("a", std::nullopt, 10s);
    EXPECT_TRUE(!later && later.error().kind() == TransportError::Kind::Io) << show(later);
  }());
}

TEST(TransportError, TextsShowCodeBeforeMessageAndNeverData) {
  EXPECT_EQ(
      TransportError::rpc(-32601, "Method not found", nlohmann::json{{"secret", 1}}).message(),
      "rpc error -32601: Method not found");
  EXPECT_EQ(TransportError::closed().message(), "transport closed");
  EXPECT_EQ(TransportError::timeout().message(), "request timed out");
  // The number is the errno value of a broken pipe, 32 on Linux, and the words are the system's
  // own text for it.
  EXPECT_EQ(TransportError::io(std::make_error_code(std::errc::broken_pipe)).message(),
            "io error: Broken pipe (os error 32)");
}

}  // namespace
}  // namespace kavo::plugin
