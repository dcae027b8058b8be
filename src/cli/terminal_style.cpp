/*
 * Decides whether a stream gets styles and removes them from text where it does not. The decision
 * is made per write, on standard output, and only for text that holds an escape byte.
 */
#include "cli/terminal_style.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "util/io/stdout_writer.hpp"

namespace kavo::cli {
namespace {

bool is_parameter(char c) {
  return (c >= '0' && c <= '9') || c == ';';
}

}  // namespace

bool wants_styles(int fd) {
  if (::isatty(fd) != 1) return false;
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  // An unset TERM does not turn styles off.
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

std::string without_styles(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t esc = text.find('\x1b', i);
    if (esc == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, esc - i));
    std::size_t end = esc + 1;
    if (end < text.size() && text[end] == '[') {
      ++end;
      while (end < text.size() && is_parameter(text[end])) ++end;
      // In "ESC[1;31mHi" the scan passes "1;31", finds "m" and resumes at "Hi".
      if (end < text.size() && text[end] == 'm') {
        i = end + 1;
        continue;
      }
    }
    // Not a style: kept as it stands.
    out.push_back('\x1b');
    // Resuming right after the escape byte lets the next round copy what follows it, so "ESC[2K"
    // comes out whole.
    i = esc + 1;
  }
  return out;
}

void write_styled(std::string_view text) {
  auto& writer = util::stdout_writer();
  // Raw listings hold no escape byte: they pass without a copy.
  if (text.find('\x1b') == std::string_view::npos || wants_styles(STDOUT_FILENO)) {
    writer.write(text);
    return;
  }
  writer.write(without_styles(text));
}

}  // namespace kavo::cli
