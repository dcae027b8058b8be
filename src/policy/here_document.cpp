#include "policy/here_document.hpp"

#include <algorithm>

namespace kavo::policy {
namespace {

// An odd run of backslashes at the end of a line escapes its line feed.
bool escapes_line_feed(std::string_view line) {
  std::size_t run = 0;
  while (run < line.size() && line[line.size() - 1 - run] == '\\') ++run;
  return run % 2 == 1;
}

// Reads one body from `start`; the position just past its delimiter line's
// line feed, or npos when the text ends first. In an unquoted body, bash joins
// a line that ends in an escaped line feed with the next one (dropping the
// backslash and the line feed) before it compares the joined line with the
// delimiter: «x\» then «E» reads «xE», a lone «\» then «E» reads «E».
std::size_t read_body(std::string_view text, std::size_t start, const HereDocument& document,
                      std::size_t& delimiter_line) {
  std::size_t line_start = start;
  while (line_start <= text.size()) {
    const std::size_t logical_start = line_start;
    std::string joined;
    std::size_t line_end = 0;
    for (;;) {
      line_end = std::min(text.find('\n', line_start), text.size());
      const auto line = text.substr(line_start, line_end - line_start);
      const bool runs_on = !document.quoted && line_end < text.size() && escapes_line_feed(line);
      joined.append(runs_on ? line.substr(0, line.size() - 1) : line);
      line_start = line_end + 1;
      if (!runs_on) break;
    }
    std::string_view candidate = joined;
    if (document.strip_tabs) {
      const std::size_t first = candidate.find_first_not_of('\t');
      candidate.remove_prefix(first == std::string_view::npos ? candidate.size() : first);
    }
    if (candidate == document.delimiter) {
      delimiter_line = logical_start;
      // Past the text's end when the delimiter line is its last: the frame's
      // own line follows, not an empty one.
      return line_end + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

HereDocumentBodies read_here_document_bodies(std::string_view text, std::size_t line_feed,
                                             std::span<const HereDocument> documents) {
  HereDocumentBodies out;
  std::size_t next = line_feed + 1;
  for (const auto& document : documents) {
    std::size_t delimiter_line = 0;
    const std::size_t after = read_body(text, next, document, delimiter_line);
    if (after == std::string_view::npos) {
      out.end = text.size();
      return out;
    }
    out.bodies.push_back({next, delimiter_line, document.quoted});
    next = after;
  }
  out.end = std::min(next, text.size());
  out.ended = true;
  return out;
}

std::string joined_body_lines(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out.push_back(body[i]);
    } else if (body[i + 1] == '\n') {
      ++i;
    } else {
      out.push_back(body[i]);
      out.push_back(body[++i]);
    }
  }
  return out;
}

bool delimiter_is_quoted(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '\'' || c == '"') return true;
    if (c == '\\') {
      if (i + 1 >= word.size() || word[i + 1] != '\n') return true;
      ++i;
    }
  }
  return false;
}

}  // namespace kavo::policy
