/*
 * Checks the texts and source positions of configuration errors. First come the one-line messages,
 * then the step from a reader's line and column to an offset and length in the text, and last both
 * together in an invalid YAML error, once with a hand-made reader error and once with one from the
 * real reader. Marks count from zero, while the printed message counts from one.
 */
#include "config/config_error.hpp"

#include <gtest/gtest.h>

namespace kavo::config {
namespace {

TEST(ConfigErrorText, EveryVariant) {
  struct Case {
    ConfigError error;
    const char* text;
  };
  // Some details are held back from the one-line text: the system's reason for a failed read, the
  // reader's "boom" and the validation hint. A cycle of one step is printed without an arrow.
  const Case cases[] = {
      {ConfigError::read_file("proj/project.yml",
                              std::make_error_code(std::errc::no_such_file_or_directory)),
       "failed to read config file: proj/project.yml"},
      {ConfigError::invalid_yaml(
           "proj/project.yml", "a: [",
           util::YamlError(util::YamlError::Kind::Syntax, "boom", util::YamlMark{0, 4})),
       "invalid YAML in proj/project.yml"},
      {ConfigError::validation("step `a` is bad", "a hint never shown", "pipelines/p.yml"),
       "validation error in pipelines/p.yml: step `a` is bad"},
      {ConfigError::unresolved_template("env.KEY", "project.yml"),
       "unresolved template variable `${env.KEY}` in project.yml"},
      {ConfigError::cycle("main", {"a"}), "cycle detected in pipeline `main` steps: a"},
      {ConfigError::cycle("main", {"a", "b", "c"}),
       "cycle detected in pipeline `main` steps: a -> b -> c"},
      {ConfigError::duplicate("agent", "writer", "p/agents/w.yml", "p/agents/w.yaml"),
       "duplicate agent name `writer`: defined in both p/agents/w.yml and p/agents/w.yaml"},
      {ConfigError::unsupported_store("postgres://db"),
       "unsupported store URL `postgres://db` in project.yml"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace kavo::config

namespace kavo::config {
namespace {

TEST(YamlErrorSpan, FollowsLinesAndColumns) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<util::YamlMark> mark;
    TextSpan span;
  };
  const Case cases[] = {
      {"no position, empty text", "", std::nullopt, {0, 0}},
      {"no position, some text", "a: 1\n", std::nullopt, {0, 1}},
      {"first line", "name: [x\n", util::YamlMark{0, 4}, {4, 1}},
      {"third line, LF", "a: 1\nb: 2\nc", util::YamlMark{2, 0}, {10, 1}},
      // Each CRLF line adds its length without both terminator bytes plus one,
      // so the offset falls one byte short per earlier line (line 3 starts at 12).
      {"third line, CRLF", "a: 1\r\nb: 2\r\nc", util::YamlMark{2, 0}, {10, 1}},
      {"lone CR stays in the line", "a\rb\nc", util::YamlMark{1, 0}, {4, 1}},
      {"line past the end", "a: 1\nb: 2\n", util::YamlMark{7, 3}, {10, 1}},
      {"column past the end", "abc", util::YamlMark{0, 40}, {3, 1}},
      {"position in empty text", "", util::YamlMark{0, 0}, {0, 0}},
      // Columns count characters, and are added as the reader counts them.
      {"after multi-byte characters", "k: \xc3\xa9\xc3\xa9: x\n", util::YamlMark{0, 5}, {5, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(yaml_error_span(c.text, c.mark), c.span);
  }
}

TEST(YamlErrorSpan, InvalidYamlKeepsSourceMessageAndSpan) {
  std::string text = "name: a\r\ndefaults: ~\r\n";
  util::YamlError reader_error(util::YamlError::Kind::Message,
                               "invalid type: unit value, expected struct DefaultsConfig",
                               util::YamlMark{1, 10}, "defaults");
  ConfigError error = ConfigError::invalid_yaml("p/project.yml", text, reader_error);
  const auto* yaml = error.get_if<ConfigError::InvalidYaml>();
  ASSERT_NE(yaml, nullptr);
  EXPECT_EQ(error.message(), "invalid YAML in p/project.yml");
  EXPECT_EQ(
      yaml->message,
      "defaults: invalid type: unit value, expected struct DefaultsConfig at line 2 column 11");
  EXPECT_EQ(yaml->source->name, "p/project.yml");
  EXPECT_EQ(yaml->source->text, text);
  EXPECT_EQ(yaml->span, (TextSpan{18, 1}));
}

}  // namespace
}  // namespace kavo::config

#include "config/project_reader.hpp"

namespace kavo::config {
namespace {

// The reader counts columns in characters and the span adds them unchanged, so
// after multi-byte characters the offset falls short of the byte position.
TEST(YamlErrorSpan, FromTheReaderAfterMultiByteCharacters) {
  // Before the "~" stand 7 characters, three é and 12 more: 22 characters but 25 bytes, as each é
  // takes two.
  std::string text = "{name: \xc3\xa9\xc3\xa9\xc3\xa9, defaults: ~}\n";
  auto project = parse_project_config(text);
  ASSERT_FALSE(project);
  ConfigError error = ConfigError::invalid_yaml("project.yml", text, project.error());
  const auto* yaml = error.get_if<ConfigError::InvalidYaml>();
  ASSERT_NE(yaml, nullptr);
  EXPECT_EQ(project.error().mark(), (util::YamlMark{0, 22}));
  EXPECT_EQ(yaml->span, (TextSpan{22, 1}));
  EXPECT_EQ(text.find('~'), 25u);
}

}  // namespace
}  // namespace kavo::config
