// The line rules of the inbound connectors that read text (stdin, file_read):
// a line ends at "\n"; every "\r" left at its end is removed; a line that is
// then empty is skipped; nothing else is trimmed (blanks and tabs stay); a
// last piece without "\n" is a line; a "\n" at the very end adds no line.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kavo::connectors {

// A line as read (without its "\n") with every trailing "\r" removed; none
// when nothing is left to publish.
[[nodiscard]] std::optional<std::string_view> publishable_line(std::string_view raw);

// Cuts a held text into its publishable lines, as views into the text.
class LineCutter {
 public:
  explicit LineCutter(std::string_view text) : text_(text) {}
  // The next publishable line, or none at the end of the text.
  [[nodiscard]] std::optional<std::string_view> next();

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace kavo::connectors
