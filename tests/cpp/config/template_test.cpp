/*
 * Fills `${...}` placeholders in config text and checks the result or the reported error.
 * `substitute_templates` takes a variable map and also reads the environment, while
 * `substitute_env_templates` handles only `env.` names and leaves the others in place. Both skip
 * placeholders on comment lines and accept a limit on the size of the expanded text. The fixture
 * supplies the process-wide environment variables these cases depend on.
 */
#include "config/template.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kavo::config {
namespace {

// Sets test variables for one test and removes them afterwards.
class TemplateTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("KAVO_T_HOME", "/home/me", 1);
    // The literal is split because a hex escape takes every hex digit that follows: `\xFFb` would
    // be read as one oversized escape, not as a byte and the letter b.
    setenv("KAVO_T_BAD",
           "a\xFF"
           "b",
           1);
    // This value looks like a placeholder itself, so a second scan over inserted text would be
    // noticed.
    setenv("KAVO_T_NESTED", "${KAVO_T_HOME}", 1);
    // Clears a value that may have been inherited from the shell running the tests.
    unsetenv("KAVO_T_UNSET");
  }
  void TearDown() override {
    unsetenv("KAVO_T_HOME");
    unsetenv("KAVO_T_BAD");
    unsetenv("KAVO_T_NESTED");
  }
};

struct Case {
  std::string text;
  std::string expected;                   // when `unresolved` is empty
  std::optional<std::string> unresolved;  // the var the error names
};

// The `model` value holds a colon and a newline, which would show quoting or escaping if there
// were any; `loop` holds another placeholder's text.
const TemplateVariables kVariables = {
    {"project.name", "demo"}, {"model", "m: 1\nx"}, {"loop", "${model}"}, {"", "empty-key"}};

// Names under `inputs.`, `args.` and `steps.` pass through untouched, while other unknown names
// are errors. The first unresolved placeholder outside a comment line is the one reported: `x:
// ${a} ${b}` names `a`, but `# ${a}` followed by a line with `${b}` names `b`. Names are trimmed
// yet case-sensitive, so `${ Model }` does not find `model`.
TEST_F(TemplateTest, FullPassFillsLoadTimePlaceholders) {
  const Case cases[] = {
      {"home: ${env.KAVO_T_HOME}", "home: /home/me", {}},
      {"home: ${ env.KAVO_T_HOME }", "home: /home/me", {}},
      {"home: ${\n env.KAVO_T_HOME\n}", "home: /home/me", {}},
      {"n: ${project.name}", "n: demo", {}},
      {"v: ${model}", "v: m: 1\nx", {}},  // inserted raw, no quoting
      {"v: ${loop}", "v: ${model}", {}},  // never rescanned
      {"v: ${env.KAVO_T_NESTED}", "v: ${KAVO_T_HOME}", {}},
      {"t: ${inputs.topic} ${args.query} ${steps.fetch.output}",
       "t: ${inputs.topic} ${args.query} ${steps.fetch.output}",
       {}},
      {"e: ${}", "e: ${}", {}},
      {"e: ${ }", "e: empty-key", {}},
      {"d: $${model}", "d: $m: 1\nx", {}},
      {"k: ${a ${model}", "", "a ${model"},  // the match ends at the first "}"
      {"open: ${model", "open: ${model", {}},
      {"# ${env.KAVO_T_UNSET}\nok", "# ${env.KAVO_T_UNSET}\nok", {}},
      {"x: 1\n   \t# ${nope}", "x: 1\n   \t# ${nope}", {}},
      {"\xC2\xA0# ${nope}", "\xC2\xA0# ${nope}", {}},  // a no-break space is white space too
      {"# ${a} then ${b}", "# ${a} then ${b}", {}},
      {"key: value # ${env.KAVO_T_UNSET}", "", "env.KAVO_T_UNSET"},
      {"x: ${env.KAVO_T_UNSET}", "", "env.KAVO_T_UNSET"},
      {"x: ${env.KAVO_T_BAD}", "", "env.KAVO_T_BAD"},  // not valid UTF-8: unresolved
      {"x: ${a} ${b}", "", "a"},
      {"# ${a}\nx: ${b}", "", "b"},
      {"x: ${project.version}", "", "project.version"},
      {"x: ${project.other}", "", "project.other"},
      {"x: ${ Model }", "", "Model"},
  };
  for (const auto& c : cases) {
    auto result = substitute_templates(c.text, kVariables, "root/agents/a.yml");
    if (c.unresolved) {
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error().message(),
                "unresolved template variable `${" + *c.unresolved + "}` in root/agents/a.yml")
          << c.text;
    } else {
      // The streamed text is evaluated only if the assertion fails, so `error()` is not called on
      // a successful result.
      ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error().message();
      EXPECT_EQ(*result, c.expected) << c.text;
    }
  }
}

// Unknown names such as `${myvar}` are no error here, but an unset `env.` name still is, unless
// its line is a comment.
TEST_F(TemplateTest, EnvironmentPassLeavesEverythingButEnvironment) {
  const Case cases[] = {
      {"a: ${env.KAVO_T_HOME} ${project.name} ${myvar} ${ }",
       "a: /home/me ${project.name} ${myvar} ${ }",
       {}},
      {"a: ${env.KAVO_T_UNSET}", "", "env.KAVO_T_UNSET"},
      {"#${env.KAVO_T_UNSET}", "#${env.KAVO_T_UNSET}", {}},
  };
  for (const auto& c : cases) {
    auto result = substitute_env_templates(c.text, "root/project.yml");
    if (c.unresolved) {
      ASSERT_FALSE(result.has_value()) << c.text;
      const auto* error = result.error().get_if<ConfigError::UnresolvedTemplate>();
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->var, *c.unresolved);
      EXPECT_EQ(error->file, "root/project.yml");
    } else {
      ASSERT_TRUE(result.has_value()) << c.text;
      EXPECT_EQ(*result, c.expected) << c.text;
    }
  }
}

TEST_F(TemplateTest, CommentRuleLooksAtTheMatchLineOnly) {
  const std::string text = "a: 1\n  # ${x}\nb: ${y} # ${z}\n";
  // The line must begin with `#` after optional blanks. `${z}` also has a `#` before it, but its
  // line begins with `b:`, so it counts as live text.
  EXPECT_TRUE(is_comment_match(text, text.find("${x}")));
  EXPECT_FALSE(is_comment_match(text, text.find("${y}")));
  EXPECT_FALSE(is_comment_match(text, text.find("${z}")));
  EXPECT_FALSE(is_comment_match("${x}", 0));
}

TEST_F(TemplateTest, HugePlaceholdersEndInTheUnresolvedError) {
  const std::string key(300'000, 'k');
  auto result = substitute_templates("x: ${" + key + "}", kVariables, "f.yml");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().get_if<ConfigError::UnresolvedTemplate>()->var, key);

  // Many placeholders on one long line stay linear.
  std::string many(200'000, ' ');
  // The placeholders share their line with 200,000 leading blanks. Rescanning from the line start
  // for each one, to apply the comment rule, would cost at least 50,000 x 200,000 steps.
  for (int i = 0; i < 50'000; ++i) many += "${model}";
  auto filled = substitute_templates(many, kVariables, "f.yml");
  ASSERT_TRUE(filled.has_value());
  // The `model` value is 6 bytes long, so the result has 200,000 + 300,000 = 500,000 bytes.
  EXPECT_EQ(filled->size(), 200'000u + 50'000u * kVariables.at("model").size());

  // Only the last `$` is followed by `{`, and no `}` ever comes, so nothing matches and the text
  // returns unchanged.
  const std::string unclosed = "x: " + std::string(100'000, '$') + "{" + std::string(100'000, 'a');
  auto untouched = substitute_templates(unclosed, kVariables, "f.yml");
  ASSERT_TRUE(untouched.has_value());
  EXPECT_EQ(*untouched, unclosed);
}

// A pass stops at the placeholder whose value would take the text past the
// limit, before copying the value, and points at it in the text it was given.
TEST_F(TemplateTest, ExpansionStopsAtThePlaceholderThatCrossesTheLimit) {
  setenv("KAVO_T_LONG", std::string(30, 'e').c_str(), 1);
  const TemplateVariables variables = {
      {"ten", "0123456789"}, {"long", std::string(30, 'x')}, {"gone", ""}};
  struct LimitCase {
    const char* name;
    bool env_pass;
    std::string text;
    std::size_t max_bytes;
    std::optional<std::string> crossing;  // the placeholder named by the span; none: fills
  };
  // The running size is that of the whole text, including placeholders not yet filled. `${long}
  // ${ten}` has 14 bytes; the first value adds 30 - 7 = 23, giving 37, which passes 35 although
  // the value alone would fit. In the last row 27 grows to 31, just within the limit, and then
  // shrinks to 24.
  const LimitCase cases[] = {
      // "a " + 3 x 10 = 32 bytes: the third value is the one that passes 30.
      {"third use crosses", false, "a ${ten}${ten}${ten}", 30, "${ten}"},
      {"exactly at the limit", false, "a ${ten}${ten}${ten}", 32, std::nullopt},
      {"a long value first", false, "${long} ${ten}", 35, "${long}"},
      // 40 bytes, each value adds 12: the second passes 60.
      {"environment pass", true, "x: ${env.KAVO_T_LONG} ${env.KAVO_T_LONG}", 60,
       "${env.KAVO_T_LONG}"},
      // Placeholders kept for run time add nothing, and a shorter value takes away.
      {"kept and shrinking", false, "${inputs.abc} ${ten}${gone}", 31, std::nullopt},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.env_pass ? substitute_env_templates(c.text, "p.yml", c.max_bytes)
                             : substitute_templates(c.text, variables, "p.yml", c.max_bytes);
    if (!c.crossing) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_LE(result->size(), c.max_bytes);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "invalid YAML in p.yml");
    const auto* yaml = result.error().get_if<ConfigError::InvalidYaml>();
    ASSERT_NE(yaml, nullptr);
    // Crossing the limit is reported as an `InvalidYaml` error; the detail is in this field, while
    // `message()` names only the file.
    EXPECT_EQ(yaml->message, "repetition limit exceeded");
    EXPECT_EQ(yaml->source->text, c.text);
    // `rfind` picks the last occurrence, so a row must be built so that the crossing placeholder
    // is the last one of its spelling. In the first row that is offset 14.
    const std::size_t expected_offset = c.text.rfind(*c.crossing);
    EXPECT_EQ(yaml->span, (TextSpan{expected_offset, c.crossing->size()}));
  }
  unsetenv("KAVO_T_LONG");
}

}  // namespace
}  // namespace kavo::config
