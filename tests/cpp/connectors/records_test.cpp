/*
 * Checks how the connector readers turn one parsed YAML entry into a typed config or an error
 * text. Each reader takes the value that entry_yaml parses and returns a result that tests false
 * on failure and then carries its message in error(). Messages are compared as whole strings, so
 * their wording, backquotes and key path are part of what is held fixed. Tables cover most refused
 * entries, and accepted ones are checked field by field, defaults included.
 */
#include <gtest/gtest.h>

#include <string>

#include "connectors/inbound_records.hpp"
#include "entry_yaml.hpp"

namespace kavo::connectors {
namespace {

using testing::entry_yaml;

// A fault inside a value puts its dotted path first, as in "inputs.topic: ...". A missing field,
// or an entry that is not a map at all, has no path in front.
struct ErrorCase {
  const char* yaml;
  const char* message;
};

TEST(CronRecord, ReadingErrors) {
  const ErrorCase cases[] = {
      {"type: cron", "missing field `cron`"},
      {"type: cron\ncron: ~", "missing field `cron`"},
      {"type: cron\ncron: 5", "cron: invalid type: integer, expected a string"},
      {"type: cron\ncron: '* * * * *'\ninputs: {topic: 5}",
       "inputs.topic: invalid type: integer, expected a string"},
      {"type: cron\ncron: '* * * * *'\ninputs: [a]",
       "inputs: invalid type: sequence, expected a map"},
      {"type: cron\ncron: '* * * * *'\npipeline: true",
       "pipeline: invalid type: boolean, expected a string"},
      {"type: cron\ncron: '* * * * *'\ncontent: {a: 1}",
       "content: invalid type: map, expected a string"},
      {"[1, 2]", "invalid type: sequence, expected struct CronConfig"},
  };
  for (const ErrorCase& c : cases) {
    auto config = read_cron_config(entry_yaml(c.yaml));
    // Stops the test before error() is read from a result that holds a config. It also skips the
    // remaining rows, so the YAML is printed to show which row failed.
    ASSERT_FALSE(config) << c.yaml;
    EXPECT_EQ(config.error(), c.message) << c.yaml;
  }
}

TEST(CronRecord, NullsCountAsAbsentAndUnknownKeysAreIgnored) {
  auto config = read_cron_config(
      entry_yaml("type: cron\nname: nightly\ncron: '0 0 * * *'\nstream_id: ~\ncontent: null\n"
                 "inputs:\npipeline_input: ~\nextra: [1, 2]\n"));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->name, "nightly");
  EXPECT_EQ(config->cron, "0 0 * * *");
  EXPECT_FALSE(config->stream_id);
  EXPECT_FALSE(config->content);
  EXPECT_TRUE(config->inputs.empty());
  // The null does not clear the field: pipeline_input: ~ leaves the same default as omitting the
  // key.
  EXPECT_EQ(config->pipeline_input, "message");

  // This entry has no type key, and the reader accepts it all the same. The key '5' is quoted
  // because inputs maps strings to strings.
  auto with_inputs = read_cron_config(
      entry_yaml("cron: '@daily'\ninputs: {topic: news, '5': 'x'}\npipeline: digest"));
  ASSERT_TRUE(with_inputs) << with_inputs.error();
  EXPECT_EQ(with_inputs->inputs,
            (std::map<std::string, std::string>{{"5", "x"}, {"topic", "news"}}));
  EXPECT_EQ(with_inputs->pipeline, "digest");
}

TEST(FileReadRecord, Reading) {
  const ErrorCase cases[] = {
      {"type: file_read", "missing field `path`"},
      {"type: file_read\npath: a.txt\nmode: tail",
       "mode: unknown variant `tail`, expected `lines` or `whole`"},
      {"type: file_read\npath: a.txt\nmode: [lines]",
       "mode: invalid type: sequence, expected enum FileReadMode"},
      {"type: file_read\npath: 12", "path: invalid type: integer, expected a string"},
      {"type: file_read\npath: a.txt\nstream_id: 1.5",
       "stream_id: invalid type: floating point, expected a string"},
  };
  for (const ErrorCase& c : cases) {
    auto config = read_file_read_config(entry_yaml(c.yaml));
    ASSERT_FALSE(config) << c.yaml;
    EXPECT_EQ(config.error(), c.message) << c.yaml;
  }
  auto whole = read_file_read_config(entry_yaml("path: notes.txt\nmode: whole\npipeline: p"));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->mode, FileReadMode::Whole);
  EXPECT_EQ(whole->path, "notes.txt");
  // With mode left out the reader chooses Lines, so whole-file reading has to be asked for.
  auto lines = read_file_read_config(entry_yaml("path: notes.txt"));
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->mode, FileReadMode::Lines);
}

TEST(StdinRecord, Reading) {
  auto bare = read_stdin_config(entry_yaml("type: stdin"));
  ASSERT_TRUE(bare) << bare.error();
  // An absent pipeline stays empty, while pipeline_input has a default even when no pipeline is
  // named.
  EXPECT_FALSE(bare->pipeline);
  EXPECT_EQ(bare->pipeline_input, "message");
  auto bad = read_stdin_config(entry_yaml("type: stdin\npipeline_input: 7"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "pipeline_input: invalid type: integer, expected a string");
  // A quoted value is never repeated in a message: it may be a secret.
  auto secret = read_cron_config(entry_yaml("cron: '@daily'\ninputs: 'hunter2'"));
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error(), "inputs: invalid type: string, expected a map");
}

}  // namespace
}  // namespace kavo::connectors
