/*
 * Checks how a tool call's JSON arguments are put into a command template. args_to_text_map
 * flattens the argument object to text by key, render_args_template replaces ${args.key}
 * placeholders from such a map, and declarative_shell_command goes from raw arguments to a
 * finished command with each value quoted.
 */
#include "engine/tools/args_template.hpp"

#include <gtest/gtest.h>

namespace kavo::engine::tools {
namespace {

TEST(ArgsToTextMap, StringsAsTextOtherValuesAsCompactJson) {
  const auto map = args_to_text_map(
      R"({"s":"x y","n":null,"b":true,"i":42,"a":[1, 2],"o":{"z":1,"a":"b"},"f":1.5})");
  // Nested values become JSON text without spaces and with sorted keys, so {"z":1,"a":"b"} comes
  // back with a first.
  const ArgTextMap expected = {{"s", "x y"}, {"n", "null"},  {"b", "true"},
                               {"i", "42"},  {"a", "[1,2]"}, {"o", R"({"a":"b","z":1})"},
                               {"f", "1.5"}};
  EXPECT_EQ(map, expected);
  // Text that is not exactly one JSON object gives an empty map, even when a valid object is
  // followed by more text.
  for (const char* not_object : {"", "not json", "[1]", "\"s\"", "{\"a\":1} x"}) {
    EXPECT_TRUE(args_to_text_map(not_object).empty()) << not_object;
  }
}

TEST(RenderArgsTemplate, OnePassLeftToRight) {
  const ArgTextMap args = {{"a", "${args.b}"}, {"b", "B"}, {"q", "it's"}, {"e", ""}};
  struct Case {
    const char* template_text;
    ArgQuoting quoting;
    const char* expected;
  };
  // A single quote inside a shell word closes the quoting, adds an escaped quote and opens it
  // again, so it's becomes 'it'\''s'. An empty value becomes '' and so still counts as one
  // argument.
  const Case cases[] = {
      // Inserted text is never searched again, whatever the key order.
      {"${args.a}-${args.b}", ArgQuoting::Verbatim, "${args.b}-B"},
      // Absent keys stay as written; a placeholder starting inside one is still found.
      {"${args.zz} ${args.a${args.b}", ArgQuoting::Verbatim, "${args.zz} ${args.aB"},
      {"no placeholders ${args.", ArgQuoting::Verbatim, "no placeholders ${args."},
      {"${args.b}${args.b}", ArgQuoting::Verbatim, "BB"},
      {"echo ${args.q} ${args.e}", ArgQuoting::ShellWord, R"(echo 'it'\''s' '')"},
      {"echo ${args.a}", ArgQuoting::ShellWord, "echo '${args.b}'"},
      {"echo ${args.missing}", ArgQuoting::ShellWord, "echo ${args.missing}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_args_template(c.template_text, args, c.quoting), c.expected)
        << c.template_text;
  }
}

TEST(DeclarativeShellCommand, EachValueIsOneShellWord) {
  const config::ShellImplementation shell{
      .command_template = "grep -n ${args.pattern} ${args.file}", .timeout_secs = std::nullopt};
  // Single quotes keep the shell from expanding $(rm -rf /) and from splitting the file name at
  // its space or semicolon.
  EXPECT_EQ(declarative_shell_command(shell, R"j({"pattern":"$(rm -rf /)","file":"a b;c"})j"),
            "grep -n '$(rm -rf /)' 'a b;c'");
  // The number is quoted like any other value, and the placeholder without an argument stays in
  // the command as written.
  EXPECT_EQ(declarative_shell_command(shell, R"({"pattern":5})"), "grep -n '5' ${args.file}");
  EXPECT_EQ(declarative_shell_command(shell, "oops"), "grep -n ${args.pattern} ${args.file}");
}

}  // namespace
}  // namespace kavo::engine::tools
