// The one quote-aware scanner behind splitting, substitution extraction, the
// variable scan and the redirection check (see segments.hpp).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "policy/bash_words.hpp"
#include "policy/segments.hpp"
#include "util/text/unicode_trim.hpp"
#include "util/text/utf8.hpp"

namespace kavo::policy {
namespace {

enum class Context : std::uint8_t { Paren, Backtick, DoubleQuote, SingleQuote, AnsiQuote };

struct Frame {
  Context context;
  std::size_t body_start;
  bool recorded;  // the outermost substitution of the segment: its body is kept
};

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters that end an unquoted word.
bool ends_word(char c) {
  return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' ||
         c == '(' || c == ')';
}

// The shell removes these backslashes from a backtick body before running it.
std::string unescape_backtick_body(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size() &&
        (body[i + 1] == '\\' || body[i + 1] == '`' || body[i + 1] == '$')) {
      ++i;
    }
    out.push_back(body[i]);
  }
  return out;
}

// A here-document whose body is still to come: its delimiter with the quotes
// removed, and whether its lines lose their leading tabs («<<-»).
struct PendingHereDocument {
  std::string delimiter;
  bool strip_tabs;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  TextScan run() {
    for (pos_ = 0; pos_ < text_.size(); ++pos_) {
      note_blank_bash_keeps();
      step(text_[pos_]);
    }
    // A here-document never ended takes whatever follows the command as its body.
    if (escaped_ || !stack_.empty() || !here_documents_.empty()) out_.incomplete = true;
    push_segment(text_.size());
    return std::move(out_);
  }

 private:
  // Inside quotes such a character is text like any other; bash reads it as
  // part of a word only where it reads text unquoted (an escaped one included).
  void note_blank_bash_keeps() {
    if (out_.blank_bash_keeps || pos_ < char_end_) return;
    char_end_ = pos_ + std::max<std::size_t>(1, util::utf8_sequence_length(text_, pos_));
    if (!escaped_ && !stack_.empty()) {
      const Context context = stack_.back().context;
      if (context == Context::SingleQuote || context == Context::AnsiQuote ||
          context == Context::DoubleQuote) {
        return;
      }
    }
    if (blank_bash_keeps_at(text_, pos_) > 0) out_.blank_bash_keeps = true;
  }

  void step(char c) {
    if (escaped_) {
      escaped_ = false;
      return;
    }
    if (stack_.empty()) return normal(c, true);
    switch (stack_.back().context) {
      case Context::SingleQuote:
        if (c == '\'') stack_.pop_back();
        return;
      case Context::AnsiQuote:
        if (c == '\\') {
          escaped_ = true;
        } else if (c == '\'') {
          stack_.pop_back();
        }
        return;
      case Context::Backtick:
        // The first backtick not escaped ends the body, whatever quotes stand in it.
        if (c == '\\') {
          escaped_ = true;
        } else if (c == '`') {
          close_substitution();
        }
        return;
      case Context::DoubleQuote:
        if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          stack_.pop_back();
        } else if (c == '$') {
          dollar(true);
        } else if (c == '`') {
          open_substitution(Context::Backtick, pos_ + 1);
        }
        return;
      case Context::Paren:
        return normal(c, false);
    }
  }

  // Unquoted text, at the segment's own level or inside a group.
  void normal(char c, bool top) {
    switch (c) {
      case '\\':
        escaped_ = true;
        return;
      case '\'':
        stack_.push_back({Context::SingleQuote, pos_ + 1, false});
        return;
      case '"':
        stack_.push_back({Context::DoubleQuote, pos_ + 1, false});
        return;
      case '`':
        open_substitution(Context::Backtick, pos_ + 1);
        return;
      case '$':
        dollar(false);
        return;
      case '(':
        open_substitution(Context::Paren, pos_ + 1);
        return;
      case ')':
        if (top) {
          out_.incomplete = true;
        } else {
          close_substitution();
        }
        return;
      case '<':
      case '>':
        if (next_is('(')) {
          ++pos_;
          open_substitution(Context::Paren, pos_ + 1);
          return;
        }
        if (top) redirection(c);
        return;
      case '&':
        if (top && next_is('>')) return redirection(c);
        if (top) separator(true);
        return;
      case ';':
        if (top) separator(false);
        return;
      case '\n':
        if (top && !here_documents_.empty()) check_here_document_bodies();
        return;
      case '|':
        if (top) separator(true);
        return;
      default:
        return;
    }
  }

  bool next_is(char c) const { return pos_ + 1 < text_.size() && text_[pos_ + 1] == c; }

  // At "$": a substitution, an ANSI-C string, or a variable expansion.
  void dollar(bool in_double_quotes) {
    if (pos_ + 1 >= text_.size()) return;
    const char n = text_[pos_ + 1];
    if (n == '(') {
      ++pos_;
      open_substitution(Context::Paren, pos_ + 1);
    } else if (n == '\'' && !in_double_quotes) {
      ++pos_;
      stack_.push_back({Context::AnsiQuote, pos_ + 1, false});
    } else if (n == '{' || n == '_' || is_ascii_digit(n) || is_ascii_letter(n)) {
      current_.expands_variable = true;
    }
  }

  void open_substitution(Context context, std::size_t body_start) {
    stack_.push_back({context, body_start, open_substitutions_ == 0});
    ++open_substitutions_;
  }

  void close_substitution() {
    const Frame frame = stack_.back();
    stack_.pop_back();
    --open_substitutions_;
    if (!frame.recorded) return;
    const auto body = text_.substr(frame.body_start, pos_ - frame.body_start);
    current_.substitutions.push_back(
        frame.context == Context::Backtick ? unescape_backtick_body(body) : std::string(body));
  }

  // At an unquoted ";", "&", "|" of the segment's own level; "&&" and "||" are one.
  void separator(bool doubled) {
    const char c = text_[pos_];
    push_segment(pos_);
    if (doubled && next_is(c)) ++pos_;
    segment_start_ = pos_ + 1;
  }

  // At an unquoted "<", ">" or "&>" of the segment's own level. Steps over the
  // operator (never its target, which may hold quotes or substitutions) and
  // notes a redirection that may write a file.
  void redirection(char c) {
    std::size_t j = pos_;
    if (c == '<') {
      if (next_is('<')) return here_document();
      if (!next_is('>')) {
        // Input: "<", "<&n". Its "&" is no separator.
        if (next_is('&')) ++pos_;
        return;
      }
      j += 2;  // "<>" opens the target for writing too
    } else {
      const bool with_ampersand = c == '&';
      if (with_ampersand) ++j;  // now at '>'
      ++j;
      if (j < text_.size() && (text_[j] == '>' || text_[j] == '|')) {
        ++j;
      } else if (!with_ampersand && j < text_.size() && text_[j] == '&') {
        ++j;
        if (is_duplication(j)) {
          pos_ = j - 1;
          return;
        }
      }
    }
    pos_ = j - 1;
    if (!targets_dev_null(j)) current_.redirects_output = true;
  }

  // At "<<" of the segment's own level: a here-string («<<<») reads nothing
  // more; a here-document notes its delimiter, whose body starts after the
  // line ends. The delimiter word is stepped over: its quotes only quote it.
  void here_document() {
    if (pos_ + 2 < text_.size() && text_[pos_ + 2] == '<') {
      pos_ += 2;
      return;
    }
    ++pos_;
    const bool strip_tabs = next_is('-');
    if (strip_tabs) ++pos_;
    std::size_t j = pos_ + 1;
    while (j < text_.size() && is_blank(text_[j])) ++j;
    const std::size_t start = j;
    bool closed = true;
    while (j < text_.size() && !ends_word(text_[j])) {
      const char c = text_[j];
      if (c == '\\') {
        j += 2;
      } else if (c == '\'' || c == '"') {
        const std::size_t close = find_closing_quote(j);
        closed = close != std::string_view::npos;
        j = closed ? close + 1 : text_.size();
      } else {
        ++j;
      }
    }
    j = std::min(j, text_.size());
    const auto word = text_.substr(start, j - start);
    if (holds_blank_bash_keeps(word)) out_.blank_bash_keeps = true;
    const auto words = bash_words(word);
    // No delimiter, or one that never ends: bash cannot read the command.
    if (words.size() != 1 || !closed) out_.incomplete = true;
    here_documents_.push_back({words.empty() ? std::string() : words.front(), strip_tabs});
    pos_ = j - 1;
  }

  // The quote that closes the one at `open` («"» skips escaped quotes).
  std::size_t find_closing_quote(std::size_t open) const {
    const char quote = text_[open];
    for (std::size_t k = open + 1; k < text_.size(); ++k) {
      if (quote == '"' && text_[k] == '\\') {
        ++k;
      } else if (text_[k] == quote) {
        return k;
      }
    }
    return std::string_view::npos;
  }

  // At the line feed that ends a line with here-documents: their bodies follow
  // in order, each up to a line that is exactly its delimiter. The lines are
  // still scanned as they were (an unquoted body expands substitutions).
  void check_here_document_bodies() {
    std::size_t line_start = pos_ + 1;
    for (const auto& document : here_documents_) {
      bool ended = false;
      while (!ended && line_start <= text_.size()) {
        const std::size_t line_end = std::min(text_.find('\n', line_start), text_.size());
        std::string_view line = text_.substr(line_start, line_end - line_start);
        if (document.strip_tabs) {
          const std::size_t first = line.find_first_not_of('\t');
          line.remove_prefix(first == std::string_view::npos ? line.size() : first);
        }
        ended = line == document.delimiter;
        line_start = line_end + 1;
      }
      if (!ended) {
        out_.incomplete = true;
        break;
      }
    }
    here_documents_.clear();
  }

  // After ">&": descriptor digits and/or "-", then the end of the word.
  bool is_duplication(std::size_t j) const {
    std::size_t k = j;
    while (k < text_.size() && is_ascii_digit(text_[k])) ++k;
    if (k < text_.size() && text_[k] == '-') ++k;
    return k > j && (k == text_.size() || ends_word(text_[k]));
  }

  bool targets_dev_null(std::size_t j) const {
    while (j < text_.size() && is_blank(text_[j])) ++j;
    std::size_t k = j;
    while (k < text_.size() && !ends_word(text_[k])) ++k;
    return text_.substr(j, k - j) == "/dev/null";
  }

  void push_segment(std::size_t end) {
    const auto trimmed = util::trim_unicode(text_.substr(segment_start_, end - segment_start_));
    if (!trimmed.empty()) {
      current_.text = std::string(trimmed);
      out_.segments.push_back(std::move(current_));
    }
    current_ = SegmentScan{};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t segment_start_ = 0;
  bool escaped_ = false;
  std::vector<Frame> stack_;
  std::size_t open_substitutions_ = 0;
  SegmentScan current_;
  TextScan out_;
  std::vector<PendingHereDocument> here_documents_;
  // Where the character being looked at for blanks ends.
  std::size_t char_end_ = 0;
};

}  // namespace

TextScan scan_text(std::string_view text) {
  return Scanner(text).run();
}

std::vector<std::string> split_segments(std::string_view text) {
  auto scan = scan_text(text);
  std::vector<std::string> out;
  out.reserve(scan.segments.size());
  for (auto& segment : scan.segments) out.push_back(std::move(segment.text));
  return out;
}

}  // namespace kavo::policy
