#include <gtest/gtest.h>

#include <thread>

#include "connector_fixture.hpp"
#include "connectors/stdin_connector.hpp"
#include "terminal/pipe_terminal.hpp"
#include "util/terminal/line_reader.hpp"

namespace kavo::connectors {
namespace {

class StdinConnectorTest : public testing::ConnectorFixture {
 protected:
  // Starts a connector on a fresh pipe, types `input` from another thread
  // (the pipe holds less than a long line), ends the input and waits for the
  // connector to end with it.
  std::vector<events::Event> feed(std::string_view yaml, const std::string& input) {
    kavo::testing::PipeEnds keyboard;
    util::LineReader reader(keyboard.read);
    auto handle = start(*stdin_factory(reader), "inbox", yaml);
    EXPECT_TRUE(handle) << handle.error();
    std::thread typist([&] {
      (void)util::write_all(keyboard.write, input);
      keyboard.close_write();
    });
    if (handle) join(*handle);
    typist.join();
    return stored();
  }
};

TEST_F(StdinConnectorTest, PublishesEachNonEmptyLineInOrder) {
  const std::string long_line(100'000, 'x');
  struct Case {
    std::string input;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"hello\r\n", {"hello"}},
      {"hello\r\r\n", {"hello"}},
      {"  hi  \n", {"  hi  "}},
      {"\t tab\t\n", {"\t tab\t"}},
      {"\n\r\n\n", {}},
      {"a\nb", {"a", "b"}},
      {"", {}},
      {long_line + "\nnext\n", {long_line, "next"}},
      {"caf\xC3\xA9\n", {"caf\xC3\xA9"}},
      // Input that is not UTF-8 ends the connector: nothing after it is read.
      {"ok\n\xFF\xFE\nafter\n", {"ok"}},
  };
  std::size_t before = 0;
  for (const Case& c : cases) {
    (void)feed("type: stdin", c.input);
    auto texts = message_texts();
    std::vector<std::string> fresh(texts.begin() + static_cast<std::ptrdiff_t>(before),
                                   texts.end());
    before = texts.size();
    EXPECT_EQ(fresh.size(), c.messages.size()) << c.input.substr(0, 40);
    EXPECT_TRUE(fresh == c.messages) << c.input.substr(0, 40);
  }
}

TEST_F(StdinConnectorTest, StreamsSourcesPipelinesAndCorrelations) {
  expect_message_pairs(feed("type: stdin\npipeline: triage", "one\ntwo\n"), "inbox", "inbox",
                       "triage", "message", {"one", "two"});

  auto more = feed("type: stdin\nstream_id: elsewhere\npipeline_input: text\npipeline: p", "x\n");
  ASSERT_EQ(more.size(), 6u);
  EXPECT_EQ(more[4].stream_id, "elsewhere");
  EXPECT_EQ(more[4].source, "inbox");
  EXPECT_EQ(std::get<events::PipelineRequested>(more[5].kind.payload()).inputs,
            (std::map<std::string, std::string>{{"text", "x"}}));
}

// Input that never ends: the shutdown signal ends the connector, and a line
// typed before it was published.
TEST_F(StdinConnectorTest, ShutdownEndsAConnectorWhoseInputStaysOpen) {
  kavo::testing::PipeEnds keyboard;
  util::LineReader reader(keyboard.read);
  auto subscription = bus_->subscribe();
  auto handle = start(*stdin_factory(reader), "inbox", "type: stdin");
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(handle->name, "inbox");
  EXPECT_EQ(handle->plugin_type, "stdin");
  (void)util::write_all(keyboard.write, "first\n");
  run([](events::Subscription& s) -> asio::awaitable<void> { co_await s.recv(); }(subscription));
  handle->cancel.cancel();
  join(*handle);
  EXPECT_EQ(message_texts(), std::vector<std::string>{"first"});
  keyboard.close_write();  // lets the reader's thread leave before the reader goes
}

}  // namespace
}  // namespace kavo::connectors
