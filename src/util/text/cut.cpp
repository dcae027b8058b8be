/*
 * Shortens text over a byte limit and appends a note that is not itself counted in that limit.
 */
#include "util/text/cut.hpp"

namespace kavo::util {

std::string cut_with_note(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string cut(cut_at_char_boundary(text, limit));
  cut += "...\n[truncated at ";
  cut += std::to_string(limit);
  cut += " chars]";
  return cut;
}

}  // namespace kavo::util
