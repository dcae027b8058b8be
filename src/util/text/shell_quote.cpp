/*
 * Wraps a value in single quotes, where only the quote itself needs rewriting: it's becomes
 * 'it'\''s'.
 */
#include "util/text/shell_quote.hpp"

namespace kavo::util {

void append_shell_single_quoted(std::string& out, std::string_view value) {
  // Enough for a value without quotes; each quote adds three more bytes.
  out.reserve(out.size() + value.size() + 2);
  out.push_back('\'');
  for (const char c : value) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
}

std::string shell_single_quote(std::string_view value) {
  std::string out;
  append_shell_single_quoted(out, value);
  return out;
}

}  // namespace kavo::util
