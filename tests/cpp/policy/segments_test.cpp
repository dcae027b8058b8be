#include "policy/segments.hpp"

#include <gtest/gtest.h>

namespace kavo::policy {
namespace {

using Texts = std::vector<std::string>;

TEST(Segments, SplitsAndExpandsAsTheShellWouldRead) {
  struct Case {
    std::string command;
    Texts expected;
  };
  const Case cases[] = {
      {"ls -la; rm -rf /tmp/x && echo done | tee log",
       {"ls -la", "rm -rf /tmp/x", "echo done", "tee log"}},
      {R"(echo 'a;b' e\;f)", {R"(echo 'a;b' e\;f)"}},
      {R"(echo "a|b" x)", {R"(echo "a|b" x)"}},
      {"ls\nrm -rf /", {"ls\nrm -rf /"}},
      {"echo $(rm -rf /)", {"echo $(rm -rf /)", "rm -rf /"}},
      {"echo '$(rm -rf /)'", {"echo '$(rm -rf /)'"}},
      {"echo `whoami`", {"echo `whoami`", "whoami"}},
      {"echo `whoami", {"echo `whoami"}},
      {"bash -c 'rm -rf / ; ls'", {"bash -c 'rm -rf / ; ls'", "rm -rf /", "ls"}},
      {"SH -C 'ls'", {"SH -C 'ls'", "ls"}},
      {"ls; ls", {"ls"}},
      // Quotes count inside substitutions, after escapes and inside double quotes.
      {"echo $(echo ')') ; rm -rf /", {"echo $(echo ')')", "rm -rf /", "echo ')'"}},
      {R"(echo \' $(touch p))", {R"(echo \' $(touch p))", "touch p"}},
      {R"(echo "it's" $(touch p))", {R"(echo "it's" $(touch p))", "touch p"}},
      {"echo \"$(touch p)\"", {"echo \"$(touch p)\"", "touch p"}},
      {R"(echo "`touch p`")", {R"(echo "`touch p`")", "touch p"}},
      // Process substitutions and groups give their bodies; the last pushed comes first.
      {"cat >(rm -rf /)", {"cat >(rm -rf /)", "rm -rf /"}},
      {"diff <(ls a) <(ls b)", {"diff <(ls a) <(ls b)", "ls b", "ls a"}},
      {"(cd x; rm -rf y)", {"(cd x; rm -rf y)", "cd x", "rm -rf y"}},
      // A backtick body loses the escapes the shell removes before running it.
      {R"(echo `echo \`id\``)", {R"(echo `echo \`id\``)", "echo `id`", "id"}},
      // The first unescaped backtick ends the body, quotes or not.
      {"echo `echo '`; id; `'`", {"echo `echo '`", "id", "`'`", "'", "echo '"}},
      {R"(echo $'\'' ; id)", {R"(echo $'\'')", "id"}},
      // «$[ ... ]» expands its inside as in double quotes, single quotes included.
      {"echo $[ '$(id)' ] x", {"echo $[ '$(id)' ] x", "id"}},
      {"echo $[ ']' ]; id", {"echo $[ ']' ]", "id"}},
      // Here-document bodies and delimiter lines leave their segment; what an
      // unquoted body expands is taken out of the segment that holds the line.
      {"echo <<pwd\n;echo '$(touch x)';\npwd", {"echo <<pwd", "touch x"}},
      {"cat <<'E'\na;$(b)\nE", {"cat <<'E'"}},
      {"cat <<E | tr a b\n`id`\nE", {"cat <<E", "tr a b", "id"}},
      {"cat <<E\nx\nE\nls", {"cat <<E\nls"}},
      {"ls 2>&1 | cat", {"ls 2>&1", "cat"}},
      {"ls &>/dev/null && id", {"ls &>/dev/null", "id"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_segments(c.command), c.expected) << c.command;
  }
}

// Bash reads «$(…)» as arithmetic only when the group its first «(» opens
// closes at its last character: such a text holds no command of its own, only
// the substitutions its inside expands. Every other one is a command
// substitution, taken apart as any other.
TEST(Segments, DollarDoubleParenIsArithmeticOnlyWhereBashReadsIt) {
  struct Case {
    std::string command;
    Texts expected;
  };
  const Case cases[] = {
      {"echo $((1+1))", {"echo $((1+1))"}},
      {"echo $(( (1+2)*3 )) \"$((6*7))\"", {"echo $(( (1+2)*3 )) \"$((6*7))\""}},
      {"echo $[ $((1)) ] $(( $[ (1+2) ] ))", {"echo $[ $((1)) ] $(( $[ (1+2) ] ))"}},
      // Bash joins an escaped line end away first.
      {"echo $((1)\\\n)", {"echo $((1)\\\n)"}},
      {"echo $(\\\n(1))", {"echo $(\\\n(1))"}},
      // Quotes and escapes hide parentheses, not substitutions, from arithmetic.
      {"echo $(( ')' + $(id) ))", {"echo $(( ')' + $(id) ))", "id"}},
      {"echo $(( \\) ))", {"echo $(( \\) ))"}},
      {"cat <<E\n$((2+2)) $((1)|(id))\nE", {"cat <<E", "(1)", "(id)", "id", "1"}},
      // Command substitutions that start with a group.
      {"echo $((1)|(rm x))", {"echo $((1)|(rm x))", "(1)", "(rm x)", "rm x", "1"}},
      {"echo \"$((1)|(id))\"", {"echo \"$((1)|(id))\"", "(1)", "(id)", "id", "1"}},
      {"echo $((1+2) )", {"echo $((1+2) )", "(1+2)", "1+2"}},
      {"echo $((1)\n)", {"echo $((1)\n)", "(1)", "1"}},
      {"echo $((echo a); (echo b))",
       {"echo $((echo a); (echo b))", "(echo a)", "(echo b)", "echo b", "echo a"}},
      // Parentheses bash counts inside «$[ … ]» and this reading steps over:
      // both readings stay.
      {"echo $(( $[ ) ] ))", {"echo $(( $[ ) ] ))", "( $[ ) ] )", "$[ ) ]"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_segments(c.command), c.expected) << c.command;
  }
}

// "echo $(...)" nested `levels` times around "a;b".
std::string nested(int levels) {
  std::string text = "a;b";
  for (int i = 0; i < levels; ++i) text = "echo $(" + text + ")";
  return text;
}

TEST(Segments, BodiesAtTheDepthLimitAreTakenWholeAndMarked) {
  const auto deep = expand_command(nested(10));
  EXPECT_EQ(deep.segments.back().text, "a;b");
  EXPECT_TRUE(deep.incomplete);
  const auto shallow = expand_command(nested(9));
  ASSERT_GE(shallow.segments.size(), 2u);
  EXPECT_EQ(shallow.segments[shallow.segments.size() - 2].text, "a");
  EXPECT_EQ(shallow.segments.back().text, "b");
  EXPECT_FALSE(shallow.incomplete);
}

TEST(Segments, ScanNotesExpansionsRedirectionsAndUnfinishedText) {
  struct Case {
    std::string text;
    bool variable;
    bool redirect;
    bool incomplete;
  };
  const Case cases[] = {
      {"echo $HOME", true, false, false},
      {"echo '$HOME'", false, false, false},
      {R"(echo \$HOME)", false, false, false},
      {R"(echo "$HOME")", true, false, false},
      {"echo ${x} $1 $_", true, false, false},
      {"echo $? $$ $ x $'a'", false, false, false},
      {"echo x > f", false, true, false},
      {"echo x>>f", false, true, false},
      {"echo x >| f", false, true, false},
      {"echo x &> f", false, true, false},
      {"echo x &>> f", false, true, false},
      {"echo x 2> f", false, true, false},
      {"echo x <> f", false, true, false},
      {"echo x >& f", false, true, false},
      {"echo x > /dev/null2", false, true, false},
      {"echo x > /dev/null", false, false, false},
      {"echo x 2>/dev/null", false, false, false},
      {"echo x &>/dev/null", false, false, false},
      {"echo x >&2", false, false, false},
      {"echo x 2>&1", false, false, false},
      {"echo x >&-", false, false, false},
      {"cat >(wc) < f", false, false, false},
      {"echo '>' \\> \">\"", false, false, false},
      {"echo $(echo x > f)", false, false, false},
      {"echo 'x", false, false, true},
      {"echo \"x", false, false, true},
      {"echo x\\", false, false, true},
      {"echo $(x", false, false, true},
      {"echo `x", false, false, true},
      {"echo (x", false, false, true},
      {"echo x)", false, false, true},
      // Here-documents end at a line that is exactly their delimiter.
      {"cat <<EOF\nx\nEOF", false, false, false},
      {"cat <<EOF\nx\nEOF\n", false, false, false},
      {"cat <<EOF", false, false, true},
      {"cat <<EOF\nx\n EOF", false, false, true},
      {"cat <<EOF\nx\nEOFX", false, false, true},
      {"cat <<-EOF\n\tx\n\t\tEOF", false, false, false},
      {"cat <<EOF\n\tEOF", false, false, true},
      {"cat << 'E O'\nE O", false, false, false},
      {"cat <<\"E\"O\\F\nEOF", false, false, false},
      {"cat <<A <<B\nA\nB", false, false, false},
      {"cat <<A <<B\nB\nA", false, false, true},
      {"cat <<", false, false, true},
      {"cat <<'EOF\nEOF", false, false, true},
      {"cat <<EOF 'a\nEOF'", false, false, true},
      {"cat <<EOF \\\nEOF", false, false, true},
      {"cat <<<EOF", false, false, false},
      {"echo '<<EOF' \\<<EOF", false, false, false},
      {"echo $((1<<2))", false, false, false},
      // A line that ends in an escaped line feed runs on into the next one,
      // and the joined line is compared with the delimiter.
      {"cat <<E\n\\\nE", false, false, false},
      {"cat <<E\nx\\\nE", false, false, true},
      {"cat <<E\nx\\\\\nE", false, false, false},
      {"cat <<'E'\nx\\\nE", false, false, false},
      {"cat <<-E\n\tx\\\n\tE\n\tE", false, false, false},
      // A line feed inside a substitution before the body, a delimiter bash
      // reads further than a word, or an operator after a «#».
      {"cat <<E $(x\n)\nE", false, false, true},
      {"cat <<$(x)\n$(x)", false, false, true},
      {"cat <<`x`\n`x`", false, false, true},
      {"cat <<#E\n#E", false, false, true},
      {"cat # <<E\nE", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto scan = scan_text(c.text);
    ASSERT_EQ(scan.segments.size(), 1u);
    EXPECT_EQ(scan.segments[0].expands_variable, c.variable);
    EXPECT_EQ(scan.segments[0].redirects_output, c.redirect);
    EXPECT_EQ(scan.incomplete, c.incomplete);
  }
}

TEST(Segments, ParseCommandReadsProgramFlagsAndArguments) {
  struct Case {
    const char* segment;
    const char* program;
    std::set<char> flags;
    Texts args;
  };
  const Case cases[] = {
      {"RM -Rf / --no-preserve-root", "rm", {'r', 'f'}, {"/", "--no-preserve-root"}},
      {"chmod --RECURSIVE 777 /", "chmod", {'R'}, {"777", "/"}},
      {"chown -R a /", "chown", {'r'}, {"a", "/"}},
      {"rm --force --recursive -", "rm", {'f', 'r'}, {"-"}},
      {"ls --recursive", "ls", {}, {"--recursive"}},
      {R"(rm -rf "/")", "rm", {'r', 'f'}, {R"("/")"}},
      {"  \t ", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    const auto parsed = parse_command(c.segment);
    EXPECT_EQ(parsed.program, c.program);
    EXPECT_EQ(parsed.flags, c.flags);
    EXPECT_EQ(parsed.args, c.args);
  }
}

TEST(Segments, NormalizedFormDropsHarmlessLeadingWords) {
  struct Case {
    const char* segment;
    const char* expected;
  };
  const Case cases[] = {
      {"rm  -rf \t x", "rm -rf x"},
      {"sudo -E -u root rm -rf /", "rm -rf /"},
      {"timeout -s KILL 60 nice -n 5 rm x", "rm x"},
      {"stdbuf -o0 X=1 rm x", "X=1 rm x"},
      {"X=1 stdbuf -o0 rm x", "rm x"},
      {"env -- a-b=1 =x rm x", "rm x"},
      {"sudo -- a.b=1 rm x", "a.b=1 rm x"},
      {"nice --frobnicate rm x", "rm x"},
      {"sudo -E rm -rf /", "rm -rf /"},
      {"env -i A=1 B='x y' rm -rf /", "rm -rf /"},
      {"nice nohup command rm x", "rm x"},
      {"then rm -rf /", "rm -rf /"},
      {"{ ! rm x", "rm x"},
      {"echo 'a   b'  c", "echo 'a   b' c"},
      {"ls -la", "ls -la"},
      {"sudo", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalized_segment(c.segment), c.expected) << c.segment;
  }
}

TEST(Segments, HostileInputGetsAnAnswer) {
  std::string many_opens;
  for (int i = 0; i < 10000; ++i) many_opens += "$(";
  std::string closed = many_opens + "x" + std::string(10000, ')');
  const std::string big(1 << 20, 'a');
  using namespace std::string_literals;
  std::string nul_and_bytes = "ls \0 \xff\xfe $(\x80) `\xc0`"s;
  nul_and_bytes.push_back('\0');
  for (const std::string& text : {many_opens, closed, big, nul_and_bytes}) {
    const auto expansion = expand_command(text);
    EXPECT_FALSE(expansion.segments.empty());
  }
  EXPECT_TRUE(expand_command(many_opens).incomplete);
  EXPECT_TRUE(expand_command(closed).incomplete) << "the depth limit was reached";
}

}  // namespace
}  // namespace kavo::policy
