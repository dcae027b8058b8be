/*
 * Runs the file_read connector on small files and compares the stored events. It covers splitting
 * into lines against sending the whole text, the choice of stream and pipeline input, files that
 * can't be read, and a stop in the middle. The task ends after its last message, so most tests
 * join without cancelling. Read errors come from the start itself, before a handle exists.
 */
#include <gtest/gtest.h>

#include "connector_fixture.hpp"
#include "connectors/file_read.hpp"

namespace kavo::connectors {
namespace {

class FileReadTest : public testing::ConnectorFixture {};

TEST_F(FileReadTest, PublishesLinesOrWholeText) {
  struct Case {
    const char* content;
    const char* mode;
    std::vector<std::string> messages;
  };
  // In lines mode "A\r\n\r\nB\n" gives A and B: the carriage returns are cut and the line left
  // blank is dropped. A line of three spaces is kept, and so is a last line without a line feed.
  // In whole mode the line ends stay untouched.
  const Case cases[] = {
      {"A\r\n\r\nB\n", "lines", {"A", "B"}},
      {"x\r\r\n   \nlast", "lines", {"x", "   ", "last"}},
      {"", "lines", {}},
      {"", "whole", {""}},
      {"one\r\ntwo\n", "whole", {"one\r\ntwo\n"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string file = "input" + std::to_string(n++) + ".txt";
    write_file(root_ / file, c.content);
    // The store keeps the events of earlier cases, so their number is noted and that many texts
    // are cut from the front below.
    const auto before = message_texts().size();
    auto handle = start(*file_read_factory(), "notes",
                        "type: file_read\npath: " + file + "\nmode: " + c.mode);
    ASSERT_TRUE(handle) << handle.error();
    join(*handle);
    auto texts = message_texts();
    texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(texts, c.messages) << c.content << " (" << c.mode << ")";
  }
}

TEST_F(FileReadTest, StreamsSourcesAndCorrelations) {
  write_file(root_ / "in.txt", "first\nsecond\n");
  // The relative path is resolved against the project folder, and without `mode` the file is read
  // line by line.
  auto handle = start(*file_read_factory(), "notes",
                      "type: file_read\npath: in.txt\npipeline: triage\npipeline_input: text");
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(handle->name, "notes");
  EXPECT_EQ(handle->plugin_type, "file_read");
  join(*handle);
  expect_message_pairs(stored(), "notes", "notes", "triage", "text", {"first", "second"});

  write_file(root_ / "other.txt", "x\ny\n");
  auto elsewhere =
      start(*file_read_factory(), "other",
            "type: file_read\npath: " + (root_ / "other.txt").string() + "\nstream_id: inbox");
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  join(*elsewhere);
  auto all = stored();
  // Two lines with a pipeline gave four events; the second connector has no pipeline and adds one
  // message per line, so 4 + 2 = 6. Its messages are events 4 and 5.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[4].stream_id, "inbox");
  EXPECT_EQ(all[5].stream_id, "inbox");
}

TEST_F(FileReadTest, StartFailures) {
  // The first line is valid and only the second is not, yet nothing may be published: the text is
  // checked before any line goes out.
  write_file(root_ / "bad.txt", std::string("ok\n\xff\xfe\n"));
  std::filesystem::create_directory(root_ / "folder");
  const std::pair<std::string, std::string> cases[] = {
      {"missing.txt", "No such file or directory"},
      {"bad.txt", "stream did not contain valid UTF-8"},
      {"folder", "Is a directory"},
      {"''", "Is a directory"},
  };
  for (const auto& [path, reason] : cases) {
    auto handle = start(*file_read_factory(), "notes", "type: file_read\npath: " + path);
    ASSERT_FALSE(handle) << path;
    // The quoted case resolves to the project folder itself, so the error shows that path without
    // a trailing slash.
    const std::string shown = path == "''" ? root_.string() : (root_ / path).string();
    EXPECT_EQ(handle.error(),
              "invalid configuration: file_read 'notes': cannot read " + shown + ": " + reason);
  }
  EXPECT_TRUE(stored().empty());
}

TEST_F(FileReadTest, ShutdownStopsBetweenLines) {
  write_file(root_ / "in.txt", "a\nb\nc\nd\ne\nf\n");
  auto built = file_read_factory()->build("notes", testing::entry_yaml("path: in.txt"));
  ASSERT_TRUE(built);
  // The signal is given as soon as the first line is stored.
  auto subscription = bus_->subscribe();
  auto handle = run((*built)->start("notes", context()));
  ASSERT_TRUE(handle);
  // The subscription is passed by reference and outlives this call. The token is passed by value,
  // and cancelling the copy still reaches the connector.
  run([](events::Subscription& s, util::CancellationToken shutdown) -> asio::awaitable<void> {
    co_await s.recv();
    shutdown.cancel();
  }(subscription, handle->cancel));
  join(*handle);
  const auto published = message_texts();
  EXPECT_GE(published.size(), 1u);
  // The file has six lines, so fewer than six messages show that the task stopped early. How many
  // get out before the stop is seen is left open.
  EXPECT_LT(published.size(), 6u);
}

}  // namespace
}  // namespace kavo::connectors
