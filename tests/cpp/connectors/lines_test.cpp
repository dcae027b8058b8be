/*
 * Runs each text through LineCutter, which cuts a whole text, and through publishable_line,
 * applied to pieces as a stream reader would hand them over, and expects the same lines from both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/lines.hpp"

namespace kavo::connectors {
namespace {

std::vector<std::string> cut(std::string_view text) {
  std::vector<std::string> lines;
  LineCutter cutter(text);
  while (auto line = cutter.next()) lines.emplace_back(*line);
  return lines;
}

// What a line reader hands over: pieces up to each "\n", the "\n" removed.
std::vector<std::string> read_as_stream(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view raw = text.substr(start, end == text.npos ? text.npos : end - start);
    if (auto line = publishable_line(raw)) lines.emplace_back(*line);
    if (end == text.npos) break;
    start = end + 1;
  }
  return lines;
}

// Carriage returns are dropped at the end of a line, however many, but kept inside it. A line left
// empty by this is skipped, while one of spaces or tabs is kept as it is. The last line needs no
// "\n".
TEST(Lines, CuttingRules) {
  const std::string long_line(100'000, 'x');
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"A\r\n\r\nB\n", {"A", "B"}},
      {"hello\r\n", {"hello"}},
      {"hello\r\r\n", {"hello"}},
      {"x\r\r\r", {"x"}},
      {"  hi  \r\n", {"  hi  "}},
      {"   \n\t\n", {"   ", "\t"}},
      {"a\nb", {"a", "b"}},
      {"a\n", {"a"}},
      {"", {}},
      {"\n\r\n\n", {}},
      {"\r", {}},
      {"a\rb\n", {"a\rb"}},
      {"é\nü", {"é", "ü"}},
      {long_line + "\nend", {long_line, "end"}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(cut(text), expected) << text.substr(0, 40);
    EXPECT_EQ(read_as_stream(text), expected) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace kavo::connectors
