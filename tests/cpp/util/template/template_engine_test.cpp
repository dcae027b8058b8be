// The template language: syntax, values, operators, filters, tests and the
// texts of its errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/template/template_env.hpp"

namespace kavo::util {
namespace {

// The data shared by the tests that render through run(). Several expectations depend on its exact
// sizes: text has 14 characters and event has 13 entries, both above the 10 iterations of the
// small budget further down, and unicode has 7 characters in 10 bytes. "nothing" holds none, which
// differs from a key that is absent. The map lists b before a, so that sorted output can be told
// from insertion order.
TemplateValue context() {
  TemplateValue::Map event{
      {"text", "hi \"you\"\nthere"},
      {"n", std::int64_t{3}},
      {"neg", std::int64_t{-7}},
      {"big", std::uint64_t{18446744073709551615ull}},
      {"f", 1.5},
      {"nothing", TemplateValue::none()},
      {"yes", true},
      {"empty", ""},
      {"list", TemplateValue::List{std::int64_t{1}, "two", 3.0}},
      {"words", TemplateValue::List{"b", "A", "c", "a"}},
      {"map", TemplateValue::Map{{"b", std::int64_t{2}}, {"a", std::int64_t{1}}}},
      {"people", TemplateValue::List{TemplateValue::Map{{"name", "x"}, {"age", std::int64_t{3}}},
                                     TemplateValue::Map{{"name", "y"}, {"age", std::int64_t{1}}}}},
      {"unicode", "héllo ✓"},
  };
  return TemplateValue::Map{{"event", TemplateValue(std::move(event))}};
}

struct Case {
  std::string source;
  std::string expected;  // the rendered text, or the error message after "!"
};

// Compiles and renders in a new environment, so no case sees another's template. Errors from both
// stages get the same "!" in front, so an expectation does not say which stage failed.
std::string run(const std::string& source) {
  TemplateEnv env;
  if (auto added = env.add("t", source); !added) return "!" + added.error().message();
  auto rendered = env.render("t", context());
  if (!rendered) return "!" + rendered.error().message();
  return *rendered;
}

// Uses EXPECT, so one failing row does not hide the rows after it; the source text identifies the
// row.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(run(c.source), c.expected) << "source: " << c.source;
}

TEST(TemplateEngine, SyntaxTrimmingAndTheFinalNewline) {
  // A minus sign in a tag eats all whitespace on its side, line breaks included. At the end of the
  // source exactly one \n is dropped: "x\n\n" keeps one, and "x\r\n" keeps its \r. Doubled
  // backslashes reach the template as single ones, so the last row tests the engine's own escapes
  // and not those of C++.
  check({
      {"plain {text} } { %", "plain {text} } { %"},
      {"a{# note #}b", "ab"},
      {"a  {{- 1 -}}  \n b", "a1b"},
      {"a \n{%- if true %} x {% endif -%}\n b", "a x b"},
      {"a {#- gone -#} b", "ab"},
      {"x\n", "x"},
      {"x\n\n", "x\n"},
      {"x\r\n", "x\r"},
      {"{% raw %}{{ not parsed }}{% endraw %}", "{{ not parsed }}"},
      {"{{ 'a' \"b\" }}", "ab"},
      {"{{ '}}' }}", "}}"},
      {"{{ 'tab\\tq\\'\\u00e9' }}", "tab\tq'é"},
  });
}

TEST(TemplateEngine, PrintedValues) {
  // An undefined value prints as nothing, while none prints as "none". An index past the end, such
  // as list[9], or an attribute on text gives undefined instead of an error. Floats keep a
  // fraction (1.0) and enough digits to read back the same value, as 0.1 + 0.2 shows.
  check({
      {"{{ event.text }}", "hi \"you\"\nthere"},
      {"{{ event.n }} {{ event.neg }} {{ event.big }}", "3 -7 18446744073709551615"},
      {"{{ 1.0 }} {{ event.f }} {{ 1e21 }} {{ 0.1 + 0.2 }}", "1.0 1.5 1e21 0.30000000000000004"},
      {"{{ true }} {{ False }} {{ none }} {{ event.nothing }}", "true false none none"},
      {"[{{ event.missing }}][{{ missing }}]", "[][]"},
      {"{{ event.list }}", "[1,\"two\",3.0]"},
      {"{{ event.map }}", "{\"a\":1,\"b\":2}"},
      {"{{ event.map.a }}{{ event.map['b'] }}{{ event.list[1] }}{{ event.list[-1] }}", "12two3.0"},
      {"{{ event.list.0 }}|{{ event.list[9] }}|{{ event.text.nope }}", "1||"},
  });
}

TEST(TemplateEngine, OperatorsAndComparisons) {
  // Integer division rounds down: -7 // 2 is -4, where C++ gives -3, and -7 % 3 is 2, where C++
  // gives -1. Comparisons chain, so 3 > 2 > 2 is false because its second half is. "and" and "or"
  // return an operand, hence 0 for 0 and 'no'. A sum past the signed range continues as unsigned
  // up to 2^64 - 1 and is an error beyond that. Errors in binary operations name the operator's
  // column, counted from 1: in 1 / 0 the slash is at 6.
  check({
      {"{{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7 / 2 }} {{ 2 * 3 - 1 }}", "3 -4 2 3.5 5"},
      {"{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ -event.n }}", "7 9 -3"},
      {"{{ 1 == 1.0 }} {{ 1 != 1.0 }} {{ 'a' < 'b' }} {{ 'B' < 'a' }} {{ 1 < 2 < 3 }} {{ 3 > 2 > 2 "
       "}}",
       "true false true true true false"},
      {"{{ 1 == '1' }} {{ none == none }} {{ true == 1 }} {{ [1, 2] == [1, 2.0] }}",
       "false true false true"},
      {"{{ 'ell' in 'hello' }} {{ 2 in [1, 2] }} {{ 'a' in event.map }} {{ 3 not in [3] }}",
       "true true true false"},
      {"{{ 'x' in event.missing }}", "false"},
      {"{{ 'a' ~ 1 ~ none ~ event.missing ~ [1] }}", "a1none[1]"},
      {"{{ event.nothing or 'fallback' }} {{ 0 and 'no' }} {{ not event.empty }}",
       "fallback 0 true"},
      {"{{ 'a' if event.yes else 'b' }}{{ 'c' if event.empty else 'd' }}[{{ 'e' if false }}]",
       "ad[]"},
      {"{{ 9223372036854775807 + 1 }}", "9223372036854775808"},
      {"{{ 18446744073709551615 + 1 }}", "!integer overflow (line 1, column 25)"},
      {"{{ 1 / 0 }}", "!division by zero (line 1, column 6)"},
      {"{{ 1 % 0.0 }}", "!division by zero (line 1, column 6)"},
      {"{{ 'a' + 'b' }}", "!arithmetic needs numbers, got text and text (line 1, column 8)"},
      {"{{ true + 1 }}", "!arithmetic needs numbers, got boolean and integer (line 1, column 9)"},
      {"{{ 1 < 'a' }}", "!cannot order integer and text values (line 1, column 6)"},
      {"{{ event.missing < 1 }}", "!comparison of an undefined value (line 1, column 18)"},
      {"{{ event.missing + 1 }}", "!arithmetic on an undefined value (line 1, column 18)"},
      {"{{ 1 in 5 }}",
       "!'in' needs text, a list or a map on the right, got integer (line 1, column 6)"},
  });
}

TEST(TemplateEngine, UndefinedValues) {
  // Undefined values are tolerated in conditions, loops, comparison for equality and default, but
  // going one step further into them or passing them to upper or tojson is an error. default
  // replaces only undefined values unless its second argument is true; then the empty text is
  // replaced as well.
  check({
      {"{% if event.missing %}y{% else %}n{% endif %}", "n"},
      {"{% for x in event.missing %}x{% else %}empty{% endfor %}", "empty"},
      {"{{ event.missing | default('d') }}{{ event.missing | d }}{{ event.n | default(0) }}", "d3"},
      {"{{ event.empty | default('d') }}|{{ event.empty | default('d', true) }}", "|d"},
      {"{{ event.missing == event.other }} {{ event.missing is defined }}", "true false"},
      {"{{ event.missing.x }}", "!attribute access on an undefined value (line 1, column 17)"},
      {"\n  {{ event.missing['x'] }}", "!item access on an undefined value (line 2, column 19)"},
      {"{{ event.missing | upper }}", "!filter 'upper' on an undefined value (line 1, column 20)"},
      {"{{ event.missing | tojson }}",
       "!filter 'tojson' on an undefined value (line 1, column 20)"},
      {"{{ [event.missing] }}", "!undefined value inside a list or map (line 1, column 4)"},
  });
}

TEST(TemplateEngine, Statements) {
  // With a loop condition, loop.length counts the items kept: of 1, "two" and 3.0 two are numbers,
  // so it is 2. In nested loops "loop" is the inner one, whose length is 1 in that row. A set
  // inside a for ends with the iteration's scope, so x is 2 again after the loop, but a set inside
  // an if stays visible. [0] counts as true because the list is not empty, whatever it holds. Text
  // is iterated by character, so é comes out whole.
  check({
      {"{% for x in event.list %}{{ loop.index }}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}"
       "{{ loop.length }}:{{ x }};{% endfor %}",
       "10truefalse3:1;21falsefalse3:two;32falsetrue3:3.0;"},
      {"{% for k, v in event.map | items %}{{ k }}={{ v }}{% if not loop.last %},{% endif %}{% "
       "endfor %}",
       "a=1,b=2"},
      {"{% for k in event.map %}{{ k }}{% endfor %}|{% for c in 'hé' %}[{{ c }}]{% endfor %}",
       "ab|[h][é]"},
      {"{% for x in event.list if x is number %}{{ x }}/{{ loop.length }} {% endfor %}",
       "1/2 3.0/2 "},
      {"{% for x in [] %}a{% else %}none{% endfor %}", "none"},
      {"{% for a in [1, 2] %}{% for b in [3] %}{{ a }}{{ b }}{{ loop.length }} {% endfor %}{% "
       "endfor %}",
       "131 231 "},
      {"{% set x = 2 %}{% for i in [1] %}{% set x = 5 %}{{ x }}{% endfor %}{{ x }}", "52"},
      {"{% if false %}{% set y = 1 %}{% elif true %}{% set y = 2 %}{% endif %}{{ y }}", "2"},
      {"{% set block %}a{{ 1 + 1 }}{% endset %}[{{ block }}]", "[a2]"},
      {"{% if 0 %}a{% elif '' %}b{% elif [0] %}c{% else %}d{% endif %}", "c"},
      {"{% for a, b in [1] %}{% endfor %}",
       "!cannot unpack integer into 2 names (line 1, column 4)"},
      {"{% for x in 5 %}{% endfor %}", "!cannot iterate over integer (line 1, column 13)"},
  });
}

TEST(TemplateEngine, Filters) {
  // Some rows hold rules that are easy to break. Replacing the empty text inserts before each
  // character and at the end. int cuts towards zero, so -3.9 gives -3, and falls back to 0 or its
  // argument on unreadable text. sort ignores case by default and keeps the input order of equals,
  // so A stays before a; unique drops a for the same reason. 2.5 rounds to 2.0, and the integer 7
  // stays an integer. truncate counts its three dots within the 9 and cuts back to a whole word.
  check({
      {"{{ event.text | tojson }}", "\"hi \\\"you\\\"\\nthere\""},
      {"{{ event | tojson }}",
       "{\"big\":18446744073709551615,\"empty\":\"\",\"f\":1.5,\"list\":[1,\"two\",3.0],"
       "\"map\":{\"a\":1,\"b\":2},\"n\":3,\"neg\":-7,\"nothing\":null,\"people\":[{\"age\":3,"
       "\"name\":\"x\"},{\"age\":1,\"name\":\"y\"}],\"text\":\"hi \\\"you\\\"\\nthere\","
       "\"unicode\":\"héllo ✓\",\"words\":[\"b\",\"A\",\"c\",\"a\"],\"yes\":true}"},
      {"{{ '<a&b>' | tojson }} {{ none | tojson }} {{ 2.0 | tojson }}", "\"<a&b>\" null 2.0"},
      {"{{ 'aBc' | upper }}{{ 'aBc' | lower }}{{ 5 | upper }}", "ABCabc5"},
      {"[{{ '  x \n' | trim }}][{{ 'xxaxx' | trim('x') }}]", "[x][a]"},
      {"{{ 'aaa' | replace('a', 'b') }} {{ 'aaa' | replace('a', 'b', 2) }} {{ 'ab' | replace('', "
       "'-') }}",
       "bbb bba -a-b-"},
      {"{{ event.unicode | length }} {{ event.list | length }} {{ event.map | count }}", "7 3 2"},
      {"{{ event.list | join(', ') }}|{{ event.people | join('/', attribute='name') }}|{{ 'ab' | "
       "join('.') }}",
       "1, two, 3.0|x/y|a.b"},
      {"{{ event.list | first }} {{ event.list | last }} {{ 'hé' | last }} [{{ [] | first }}]",
       "1 3.0 é []"},
      {"{{ event.map | items }}", "[[\"a\",1],[\"b\",2]]"},
      {"{{ 5 | string ~ 1 }} {{ none | string }}", "51 none"},
      {"{{ '42' | int }} {{ ' -3.9 ' | int }} {{ 'x' | int }} {{ 'x' | int(7) }} {{ 'ff' | "
       "int(base=16) }} "
       "{{ 2.9 | int }} {{ true | int }}",
       "42 -3 0 7 255 2 1"},
      {"{{ '1.5' | float }} {{ 2 | float }} {{ 'nan' | float }}", "1.5 2.0 0.0"},
      {"{{ 'a b&c/é~' | urlencode }} {{ event.map | urlencode }}", "a%20b%26c%2F%C3%A9~ a=1&b=2"},
      {"{{ '<a href=\"x\">\\'&' | escape }} {{ '<' | e }}",
       "&lt;a href=&#34;x&#34;&gt;&#39;&amp; &lt;"},
      {"{{ -3 | abs }} {{ 'hello wORLD' | capitalize }} {{ 'hello wORLD-x' | title }}",
       "3 Hello world Hello World-X"},
      {"{{ event.words | sort }} {{ event.words | sort(reverse=true, case_sensitive=true) }}",
       "[\"A\",\"a\",\"b\",\"c\"] [\"c\",\"b\",\"a\",\"A\"]"},
      {"{{ event.people | sort(attribute='age') | map(attribute='name') | join }}", "yx"},
      {"{{ event.words | unique }} {{ event.words | min }} {{ event.words | max }} {{ [1, 2.5] | "
       "sum }}",
       "[\"b\",\"A\",\"c\"] A c 3.5"},
      {"{{ 2.5 | round }} {{ 2.45 | round(1, 'floor') }} {{ 7 | round }}", "2.0 2.4 7"},
      {"{{ 'one two, three' | wordcount }} [{{ 'ab' | center(6) }}] {{ 'a\nb' | indent(2, true) }}",
       "3 [  ab  ]   a\n  b"},
      {"{{ 'hello world foo' | truncate(9, leeway=0) }}", "hello..."},
      {"{{ event.map | dictsort(by='value', reverse=true) }}", "[[\"b\",2],[\"a\",1]]"},
      {"{{ event.list | select('number') | list }} {{ event.list | reject('number') | list }}",
       "[1,3.0] [\"two\"]"},
      {"{{ event.people | selectattr('age', 'gt', 2) | map(attribute='name') | join }}", "x"},
      {"{{ event.words | map('upper') | join }} {{ [1, 2, 3] | batch(2, 0) }}",
       "BACA [[1,2],[3,0]]"},
      {"{{ event.map | attr('a') }} {{ event.list | reverse }} {{ 'abc' | reverse }}",
       "1 [3.0,\"two\",1] cba"},
      {"{{ 5 | length }}",
       "!filter 'length' needs text, a list or a map, got integer (line 1, column 8)"},
      {"{{ 'a' | items }}", "!filter 'items' needs a map, got text (line 1, column 10)"},
      {"{{ 5 | join }}",
       "!filter 'join' needs text, a list or a map, got integer (line 1, column 8)"},
      {"{{ 'x' | abs }}", "!filter 'abs' needs a number, got text (line 1, column 10)"},
      {"{{ [1, 'a'] | sort }}", "!cannot order text and integer values (line 1, column 15)"},
      {"{{ [1] | map('nope') }}", "!unknown filter (line 1, column 10)"},
  });
}

TEST(TemplateEngine, Tests) {
  // A boolean is not a number, but text is a sequence. One argument may follow a test without
  // parentheses, as in divisibleby 4. A test given the wrong type is an error and does not simply
  // answer false, as the last row shows.
  check({
      {"{{ event.missing is undefined }}{{ event.n is defined }}{{ none is none }}{{ true is "
       "boolean }}",
       "truetruetruetrue"},
      {"{{ 'a' is string }}{{ 1.5 is number }}{{ true is number }}{{ event.map is mapping }}"
       "{{ event.list is sequence }}{{ 'a' is sequence }}{{ 1 is sequence }}",
       "truetruefalsetruetruetruefalse"},
      {"{{ 3 is odd }}{{ 4 is even }}{{ 9 is divisibleby(3) }}{{ 9 is divisibleby 4 }}{{ 2 is not "
       "odd }}",
       "truetruetruefalsetrue"},
      {"{{ 1 is eq 1.0 }}{{ 2 is gt(1) }}{{ 2 is in [1, 2] }}{{ 'abc' is lower }}{{ 1 is integer }}"
       "{{ 1.0 is float }}",
       "truetruetruetruetruetrue"},
      {"{{ 'a' is odd }}", "!test 'odd' needs an integer, got text (line 1, column 11)"},
  });
}

TEST(TemplateEngine, CompileErrorsNameThePlace) {
  // The place is where the parser noticed the problem. For an unfinished template that is one past
  // its last character: "{# open" has 7, so column 8. An unclosed text literal is reported at its
  // opening quote instead. The integer literal has 20 nines, more than 2^64 - 1.
  check({
      {"{{ event.content | upper ",
       "!unexpected end of template, expected '}}' (line 1, column 26)"},
      {"{{ event.content | nosuch }}", "!unknown filter (line 1, column 20)"},
      {"{{ x is nosuch }}", "!unknown test (line 1, column 9)"},
      {"{% if x %}", "!unexpected end of template, expected 'endif' (line 1, column 11)"},
      {"{% for x in y %}{% endif %}", "!unexpected 'endif' tag (line 1, column 20)"},
      {"{% macro m() %}{% endmacro %}", "!unknown tag (line 1, column 4)"},
      {"{% include 'x' %}", "!unknown tag (line 1, column 4)"},
      {"{{ range(3) }}", "!calls are not supported (line 1, column 9)"},
      {"{{ 'a' | replace('b') }}", "!missing argument for filter (line 1, column 10)"},
      {"{{ 'a' | upper(1) }}", "!too many arguments for filter (line 1, column 10)"},
      {"{{ 'a' | replace(1, 2, nope=3) }}",
       "!unknown argument name for filter (line 1, column 24)"},
      {"{# open", "!unexpected end of template, expected '#}' (line 1, column 8)"},
      {"{{ 'open }}", "!unterminated text literal (line 1, column 4)"},
      {"{{ 99999999999999999999 }}", "!integer literal out of range (line 1, column 4)"},
      {"{{ a ; }}", "!unexpected character (line 1, column 6)"},
      {"é\n  {{ }}", "!unexpected '}}', expected an expression (line 2, column 6)"},
  });
}

TEST(TemplateEngine, NestingDeeperThan64FailsToCompile) {
  // The brackets are always balanced, so depth is the sole reason for a failure.
  auto nested = [](int depth) {
    return "{{ " + std::string(depth, '(') + "1" + std::string(depth, ')') + " }}";
  };
  EXPECT_EQ(run(nested(60)), "1");
  // 64 brackets are already refused while 60 pass, so the limit does not equal the number of
  // brackets, and the depths between are left open. The first 29 characters end at "level", which
  // leaves the rest of the message and the place out of the comparison.
  EXPECT_EQ(run(nested(64)).substr(0, 29), "!nesting deeper than 64 level");
  // The limit must stop the parser on the way down; recursing 100000 levels first could exhaust
  // the stack.
  EXPECT_EQ(run(nested(100000)).substr(0, 29), "!nesting deeper than 64 level");

  std::string ifs;
  // Blocks are limited like brackets; 65 is one more than the limit.
  for (int i = 0; i < 65; ++i) ifs += "{% if true %}";
  for (int i = 0; i < 65; ++i) ifs += "{% endif %}";
  EXPECT_EQ(run(ifs).substr(0, 29), "!nesting deeper than 64 level");

  std::string filters = "{{ 'x'";
  // Every filter takes the result of the one before as its input, so a chain of them counts as
  // nesting although it is written flat.
  for (int i = 0; i < 100; ++i) filters += " | upper";
  EXPECT_EQ(run(filters + " }}").substr(0, 29), "!nesting deeper than 64 level");
  std::string nots = "{{ ";
  // Prefix operators go down a level each without any bracket, so they need the same limit.
  for (int i = 0; i < 100000; ++i) nots += "not ";
  EXPECT_EQ(run(nots + "1 }}").substr(0, 29), "!nesting deeper than 64 level");
  // Long flat chains are not nesting.
  std::string sum = "{{ 0";
  // 1000 additions are far more than 64, yet they must compile and evaluate to their full sum.
  for (int i = 0; i < 1000; ++i) sum += " + 1";
  EXPECT_EQ(run(sum + " }}"), "1000");
}

TEST(TemplateEngine, MessagesNeverQuoteTheSourceOrValues) {
  const std::string secret = "sk_live_SECRET123";
  // The marker is placed where different errors arise: before an unknown filter, as an operand, in
  // an unclosed block, as a name that is called, beside a bad argument, as a loop item and in an
  // unclosed literal. One row uses event.text instead, to cover values that come from the context.
  const std::vector<std::string> sources = {
      "{{ '" + secret + "' | nosuch }}",
      "{{ '" + secret + "' + 1 }}",
      "{% if '" + secret + "' %}",
      "{{ " + secret + " }} {{ " + secret + "(1) }}",
      "{{ '" + secret + "' | int(base=99) }}",
      "{{ event.text | int + event.text }}",
      "{% for a, b in ['" + secret + "'] %}{% endfor %}",
      "{{ '" + secret,
  };
  for (const auto& source : sources) {
    const std::string result = run(source);
    // The searches below mean something only for an error, since rendered output may rightly
    // contain the text. Hence ASSERT.
    ASSERT_EQ(result.substr(0, 1), "!") << source;
    EXPECT_EQ(result.find(secret), std::string::npos) << result;
    // event.text starts with "hi". The search covers the whole message, so even a harmless word
    // containing these two letters would fail it.
    EXPECT_EQ(result.find("hi"), std::string::npos) << result;
  }
}

TEST(TemplateEngine, EnvironmentKeepsTemplatesByName) {
  TemplateEnv env;
  ASSERT_TRUE(env.add("a", "A{{ event.n }}"));
  // Adding under a used name fails here because the source does not compile, and the earlier
  // template must survive: the render below still gives A3.
  ASSERT_FALSE(env.add("a", "{{"));
  EXPECT_EQ(env.render("a", context()).value(), "A3");
  EXPECT_EQ(env.render("b", context()).error().message(), "template not found");
  // One compiled template renders many contexts.
  for (std::int64_t i = 0; i < 3; ++i)
    EXPECT_EQ(env.render("a", TemplateValue::Map{{"event", TemplateValue::Map{{"n", i}}}}).value(),
              "A" + std::to_string(i));
}

TEST(TemplateEngine, ABudgetStopsOutputAndLoops) {
  // event.list has 3 items, event.text 14 characters.
  const TemplateBudget small{.output_bytes = 64, .iterations = 10};
  // Iterations add up over the whole render: 3 outer and 3 x 3 inner make 12, while three separate
  // loops over 3 items make 9 and pass. Items dropped by a loop condition count too. The byte
  // limit is inclusive, 64 passing and 65 not. It holds separately for single text values, such as
  // five joined copies of 14 bytes (70), and for output, including output captured by a set block.
  // The JSON list has 13 bytes, so its fifth copy reaches 65 and is the one named, at column 101.
  const std::vector<Case> cases = {
      {"{% for a in event.list %}{% for b in event.list %}x{% endfor %}{% endfor %}",
       "!more than 10 loop iterations (line 1, column 29)"},
      {"{% for c in event.text %}{% endfor %}", "!more than 10 loop iterations (line 1, column 4)"},
      {"{% for c in event.text if false %}{% endfor %}",
       "!more than 10 loop iterations (line 1, column 4)"},
      {"{% for k, v in event | items %}{% endfor %}",
       "!more than 10 loop iterations (line 1, column 4)"},
      {"{% for a in event.list %}{{ a }}{% endfor %}{% for a in event.list %}{{ a }}{% endfor %}"
       "{% for a in event.list if a %}{% endfor %}",
       "1two3.01two3.0"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), "!rendered text larger than 64 bytes (line 1, column 1)"},
      {"{{ event.text | center(100) }}", "!text value larger than 64 bytes (line 1, column 17)"},
      {"{{ event.text ~ event.text ~ event.text ~ event.text ~ event.text }}",
       "!text value larger than 64 bytes (line 1, column 15)"},
      {"{% set x %}{% for i in event.list %}{{ event.text }}{{ event.text }}{% endfor %}"
       "{% endset %}",
       "!rendered text larger than 64 bytes (line 1, column 37)"},
      {"{{ event.list | tojson }}{{ event.list | tojson }}{{ event.list | tojson }}"
       "{{ event.list | tojson }}{{ event.list | tojson }}",
       "!rendered text larger than 64 bytes (line 1, column 101)"},
  };
  for (const auto& c : cases) {
    TemplateEnv env;
    ASSERT_TRUE(env.add("t", c.source));
    // The budget belongs to the render call and not to the environment or the compiled template.
    auto rendered = env.render("t", context(), small);
    EXPECT_EQ(rendered ? *rendered : "!" + rendered.error().message(), c.expected)
        << "source: " << c.source;
  }
}

TEST(TemplateEngine, TheDefaultBudgetEndsLoopsOverAnOutsideTextQuickly) {
  TemplateEnv env;
  // 2000 characters in three nested loops would be 8 x 10^9 iterations. The limit of a million is
  // met in the innermost loop, whose "for" is at column 60.
  ASSERT_TRUE(env.add("t",
                      "{% for a in event.content %}{% for b in event.content %}"
                      "{% for c in event.content %}{{ c }}{% endfor %}{% endfor %}{% endfor %}"));
  const TemplateValue long_text =
      TemplateValue::Map{{"event", TemplateValue::Map{{"content", std::string(2000, 'z')}}}};
  EXPECT_EQ(env.render("t", long_text).error().message(),
            "more than 1000000 loop iterations (line 1, column 60)");
  // A successful add under the same name replaces the template. This one meets the other limit
  // first: 2000 bytes a print pass 16 MiB after about 8400 prints, far below a million iterations.
  ASSERT_TRUE(env.add("t",
                      "{% for a in event.content %}{% for b in event.content %}"
                      "{{ event.content }}{% endfor %}{% endfor %}"));
  EXPECT_EQ(env.render("t", long_text).error().message(),
            "rendered text larger than 16 MiB (line 1, column 57)");
}

TEST(TemplateEngine, TextsGrowingPastTheDefaultBudgetFailBeforeTheyAreBuilt) {
  // Each source would build gigabytes, or more, if a filter made its text
  // first and measured it afterwards.
  const std::string mib(1 << 20, 'a');
  // The inputs are themselves below 16 MiB and pass it only when escaped: 4 MiB of & at 5 bytes
  // each become 20 MiB, 6 MiB of blanks at 3 bytes become 18, and 3 MiB of control characters at 6
  // bytes become 18.
  const TemplateValue big =
      TemplateValue::Map{{"event", TemplateValue::Map{
                                       {"m", mib},
                                       {"short", std::string(20, 'a')},
                                       {"lines", std::string(100, '\n')},
                                       {"amps", std::string(4 << 20, '&')},
                                       {"blanks", std::string(6 << 20, ' ')},
                                       {"controls", std::string(3 << 20, '\x01')},
                                   }}};
  // Lists share their items: c holds m once and prints it 32 times.
  const std::string shared =
      "{% set m = event.m %}{% set a = [m, m, m, m] %}{% set b = [a, a, a, a] %}"
      "{% set c = [b, b] %}";
  // This message is for a text made inside an expression, and its place is the filter or operator.
  // The other one is for text going to the output, and its place is the printing tag. That is why
  // the same tojson fails at column 21 when length follows it, and at column 1 when it is printed
  // directly.
  const std::string value = "text value larger than 16 MiB";
  const std::string output = "rendered text larger than 16 MiB";
  // Replacing each a of m by m would make 2^40 bytes. The map row shows that sizes add up across
  // items: each result is only 1 MiB, but there are 20. The batch rows show that filling a list is
  // limited as well, even with plain zeros. The final rows check exact sizes: 20 x 2 is 40, 20
  // letters with 19 separators of 2 are 58, and the printed list has four quoted texts plus 3
  // commas and 2 brackets.
  const std::vector<Case> cases = {
      {"{{ event.m | replace('a', event.m) }}", "!" + value + " (line 1, column 14)"},
      {"{{ event.m | replace('', event.m) }}", "!" + value + " (line 1, column 14)"},
      {"{{ event.m | join(event.m) }}", "!" + value + " (line 1, column 14)"},
      {"{{ event.lines | indent(event.m, true, true) }}", "!" + value + " (line 1, column 18)"},
      {"{{ event.amps | escape | length }}", "!" + value + " (line 1, column 17)"},
      {"{{ event.blanks | urlencode | length }}", "!" + value + " (line 1, column 19)"},
      {"{{ event.controls | tojson | length }}", "!" + value + " (line 1, column 21)"},
      {"{{ event.controls | tojson }}", "!" + output + " (line 1, column 1)"},
      {shared + "{{ c | string | length }}", "!" + value + " (line 1, column 101)"},
      {shared + "{{ c | tojson | length }}", "!" + value + " (line 1, column 101)"},
      {shared + "{{ c | join | length }}", "!" + value + " (line 1, column 101)"},
      {shared + "{{ (c ~ '') | length }}", "!" + value + " (line 1, column 100)"},
      {shared + "{{ c }}", "!" + output + " (line 1, column 94)"},
      {"{{ event.short | list | map('replace', 'a', event.m) | list | length }}",
       "!" + value + " (line 1, column 25)"},
      {"{{ [1] | batch(100000000, event.m) | length }}", "!" + value + " (line 1, column 10)"},
      {"{{ [1] | batch(100000000, 0) | length }}", "!" + value + " (line 1, column 10)"},
      // Within the budget, the same filters still work.
      {"{{ event.short | replace('a', 'bc') | length }}", "40"},
      {"{{ event.short | join('--') | length }}", "58"},
      {shared + "{{ a | string | length }}", std::to_string(4 * ((1 << 20) + 2) + 5)},
  };
  for (const auto& c : cases) {
    TemplateEnv env;
    ASSERT_TRUE(env.add("t", c.source)) << c.source;
    // No budget is passed, so the defaults apply.
    auto rendered = env.render("t", big);
    EXPECT_EQ(rendered ? *rendered : "!" + rendered.error().message(), c.expected)
        << "source: " << c.source;
  }
}

}  // namespace
}  // namespace kavo::util
