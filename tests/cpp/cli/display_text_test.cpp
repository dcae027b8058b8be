/*
 * Checks the text helpers of the command line, mostly through tables of input and expected text.
 * Two rules recur: a cut never splits a UTF-8 character, and a negative duration is held as
 * seconds rounded down plus a nanosecond part that is not negative. Expected strings are compared
 * byte for byte.
 */
#include "cli/display_text.hpp"

#include <gtest/gtest.h>

#include "cli/run_summary.hpp"

namespace kavo::cli {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ShortenMiddle, Table) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string shown;
  };
  const std::string fifty = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
  // The mark counts as one towards max although U+2026 takes three bytes in UTF-8, so 40 leaves 39
  // bytes of text. A max of 0 still yields the mark.
  const Case cases[] = {
      {"short", 40, "short"},
      {std::string(40, 'a'), 40, std::string(40, 'a')},
      // keep 39: 19 bytes of head, 20 of tail
      {fifty, 40, fifty.substr(0, 19) + "\u2026" + fifty.substr(30)},
      {"abcdefghij", 5, "ab\u2026ij"},
      // keep 4: a head of 2 bytes would split "é" and moves back to 1 byte; a
      // tail of 2 bytes would start inside "ü" and moves forward.
      {"a\u00E9bcd\u00FCx", 5, "a\u2026x"},
      {"abc", 0, "\u2026"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shorten_middle(c.text, c.max), c.shown) << c.text << " / " << c.max;
  }
}

TEST(FormatDuration, Table) {
  struct Case {
    SignedDuration duration;
    std::string text;
  };
  // From one minute up the fraction is dropped, not rounded: 125.9 s gives 2:05. Hours do not wrap
  // at 24, and negative durations stay in plain seconds whatever their size.
  const Case cases[] = {
      {{0, 0}, "0.000s"},
      {{2, 500'000'000}, "2.500s"},
      {{59, 999'999'999}, "59.999s"},
      {{60, 0}, "1:00"},
      {{125, 900'000'000}, "2:05"},
      {{3599, 0}, "59:59"},
      {{3600, 0}, "1:00:00"},
      {{3 * 3600 + 62, 0}, "3:01:02"},
      {{100 * 3600, 0}, "100:00:00"},
      // -1.5 s is -2 s plus 0.5 s.
      {{-2, 500'000'000}, "-1.500s"},
      {{-1, 0}, "-1.000s"},
      {{-1, 999'900'000}, "0.000s"},  // -0.1 ms truncates to nothing
      {{-3601, 0}, "-3601.000s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_duration(c.duration), c.text) << c.duration.seconds;
  }
}

TEST(DurationBetween, SignsAndMillis) {
  const util::UtcTime start{100, 750'000'000};
  EXPECT_EQ(duration_between(start, {102, 250'000'000}), (SignedDuration{1, 500'000'000}));
  // 99.25 s minus 100.75 s is -1.5 s, stored as -2 s plus 0.5 s.
  EXPECT_EQ(duration_between(start, {99, 250'000'000}), (SignedDuration{-2, 500'000'000}));
  EXPECT_EQ(whole_millis({1, 500'999'999}), 1500);
  EXPECT_EQ(whole_millis({-2, 500'000'001}), -1499);  // toward zero
  // The true difference does not fit in 64 bits, so both the seconds and the milliseconds stop at
  // INT64_MAX instead of wrapping.
  const SignedDuration huge = duration_between({INT64_MIN, 0}, {INT64_MAX, 0});
  EXPECT_EQ(huge.seconds, INT64_MAX);
  EXPECT_EQ(whole_millis(huge), INT64_MAX);
}

TEST(PromptText, CutsLongValuesAndSorts) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> inputs;
    std::string prompt;
  };
  // Whether to cut is decided by characters, where to cut by bytes: 30 two-byte characters stay
  // whole at 60 bytes, while 41 are cut to 40 bytes, which is 20 characters.
  const Case cases[] = {
      {"none", {}, ""},
      {"sorted by text", {{"task", "hi"}, {"lang", "en"}}, "lang=en task=hi"},
      {"41 one-byte", {{"v", std::string(41, 'a')}}, "v=" + std::string(40, 'a') + "\u2026"},
      {"40 one-byte", {{"v", std::string(40, 'a')}}, "v=" + std::string(40, 'a')},
      {"30 two-byte stay whole", {{"v", repeat("\u00E9", 30)}}, "v=" + repeat("\u00E9", 30)},
      {"41 two-byte", {{"v", repeat("\u00E9", 41)}}, "v=" + repeat("\u00E9", 20) + "\u2026"},
      // The "key=value" texts are sorted, not the keys: ' ' sorts before '='.
      {"text order", {{"a", "z"}, {"a b", "x"}}, "a b=x a=z"},
  };
  for (const Case& c : cases) EXPECT_EQ(prompt_text(c.inputs), c.prompt) << c.name;
}

TEST(Padding, CountsCharacters) {
  std::string out;
  // The dash is three bytes but one character, so a width of 8 needs seven spaces.
  append_padded(out, "\u2014", 8);
  EXPECT_EQ(out, "\u2014       ");
  out.clear();
  append_padded(out, "toolong", 3);
  EXPECT_EQ(out, "toolong");
}

TEST(Clock, UtcMillisAndLocalMinute) {
  std::string out;
  // 36001 s after midnight is 10:00:01, and the nanoseconds are cut to 250 ms, not rounded up to
  // 251.
  append_utc_clock(out, {36000 + 1, 250'999'999});
  EXPECT_EQ(out, "10:00:01.250");
}

}  // namespace
}  // namespace kavo::cli
