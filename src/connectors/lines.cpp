/*
 * Walks a text from one "\n" to the next and hands out the lines that still hold something once
 * their trailing "\r" are gone.
 */
#include "connectors/lines.hpp"

#include <cstring>

namespace kavo::connectors {

std::optional<std::string_view> publishable_line(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.empty()) return std::nullopt;
  return raw;
}

std::optional<std::string_view> LineCutter::next() {
  while (position_ < text_.size()) {
    const char* start = text_.data() + position_;
    const std::size_t left = text_.size() - position_;
    const void* found = std::memchr(start, '\n', left);
    const std::size_t length =
        found ? static_cast<std::size_t>(static_cast<const char*>(found) - start) : left;
    // Moves on before the line is judged, so a skipped line cannot stall the loop: "\r\nab" takes
    // it from 0 to 2 to 4.
    position_ += found ? length + 1 : length;
    if (auto line = publishable_line(std::string_view(start, length))) return line;
  }
  return std::nullopt;
}

}  // namespace kavo::connectors
