// The server's reader and writer threads refused at start (the limit on
// processes counts threads): the server is told why instead of waiting on a
// thread that never came.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "mcp_server/line_reader.hpp"
#include "mcp_server/outbound.hpp"
#include "refused_thread_starts.hpp"
#include "terminal/pipe_terminal.hpp"
#include "util/async/runtime.hpp"

namespace kavo::mcp_server {
namespace {

TEST(ServerThreads, RefusedReaderAndWriterSayWhyAtOnce) {
  kavo::testing::PipeEnds input;
  kavo::testing::PipeEnds output;
  auto channel = make_outbound_channel();
  std::shared_ptr<InputQueue> queue;
  std::optional<WriterThread> writer;
  {
    kavo::testing::RefusedThreadStarts refused;
    queue = start_line_reader(input.read);
    writer.emplace(std::move(channel.receiver), util::UniqueFd(::dup(output.write)));
  }
  auto item = queue->try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, InputItem::Kind::Error);
  EXPECT_EQ(item->text,
            "cannot start a thread for reading input: Resource temporarily unavailable");

  EXPECT_TRUE(writer->output_closed().is_set());
  EXPECT_FALSE(channel.sender.send(Notification{"notifications/progress", nullptr}))
      << "a message was queued for a writer that never started";
  util::CurrentThreadRuntime runtime;
  EXPECT_EQ(runtime.block_on(writer->finish()),
            "mcp serve: cannot start a thread for writing output: Resource temporarily "
            "unavailable");
}

}  // namespace
}  // namespace kavo::mcp_server
