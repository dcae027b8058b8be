// The one quote-aware scanner behind splitting, substitution extraction, the
// variable scan and the redirection check (see segments.hpp).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "policy/bash_words.hpp"
#include "policy/grammar_words.hpp"
#include "policy/here_document.hpp"
#include "policy/segments.hpp"
#include "util/text/unicode_trim.hpp"
#include "util/text/utf8.hpp"

namespace kavo::policy {
namespace {

// Arith is «$[ ... ]»; Bracket a «[» nested in it.
enum class Context : std::uint8_t {
  Paren,
  Backtick,
  DoubleQuote,
  SingleQuote,
  AnsiQuote,
  Arith,
  Bracket
};

constexpr std::size_t kNowhere = std::string_view::npos;

struct Frame {
  Context context;
  std::size_t body_start;
  bool recorded;  // the outermost substitution of the segment: its body is kept
  // «$(» whose text starts with «(» (past joined line ends): where that «(»
  // and the «)» that closes it stand. Bash reads the whole as arithmetic when
  // that «)» is the last character of the text (see ends_as_arithmetic).
  std::size_t group_open = kNowhere;
  std::size_t group_close = kNowhere;
  // Its text holds parentheses that bash's check counts where this reading
  // steps over them (inside a «$[ … ]» that do not balance, inside
  // backquotes, inside «$'…'» in expanded text), so where the group closes is
  // not known.
  bool unsure = false;
  // In «$[ … ]» and a «[ … ]» in it: its own «(» not yet closed.
  int parentheses = 0;
};

// How the text itself is read, outside every frame.
enum class Reading : std::uint8_t {
  Shell,  // a command
  // Text bash expands as in double quotes, with quotes of either kind taken
  // literally: an unquoted here-document's body, the inside of «$[ ... ]».
  Expanded,
  // The inside of «$[ ... ]»: expanded text in which a bare name is a variable
  // too, and the value of a variable is read as arithmetic, which may run
  // «a[$(...)]».
  Arithmetic,
};

bool is_name_start(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters that go on a number («0x1f», «64#a_@») or a name in arithmetic.
bool continues_arithmetic_word(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '@' || c == '#';
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The one-character parameters after "$".
bool is_special_parameter(char c) {
  return c == '$' || c == '?' || c == '!' || c == '#' || c == '-' || c == '@' || c == '*' ||
         is_ascii_digit(c);
}

// Characters that end an unquoted word.
bool ends_word(char c) {
  return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' ||
         c == '(' || c == ')';
}

// What a scan of expanded text found: the substitutions and variables of the
// text it stands in.
struct ExpandedScan {
  SegmentScan found;
  bool incomplete = false;
  bool blank_bash_keeps = false;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text, Reading reading = Reading::Shell, std::uint8_t depth = 0)
      : text_(text), reading_(reading), depth_(depth) {}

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

  // Reads expanded text (Reading::Expanded or Arithmetic) whole.
  ExpandedScan run_expanded() {
    // Expanded text inside expanded text («$[ $[ ... ] ]») stops somewhere:
    // what lies deeper is not read, so it needs a human.
    if (depth_ >= kMaxNestingDepth) {
      ExpandedScan unread;
      unread.incomplete = true;
      return unread;
    }
    for (pos_ = 0; pos_ < text_.size(); ++pos_) {
      note_blank_bash_keeps();
      step(text_[pos_]);
    }
    return {.found = std::move(current_),
            .incomplete = out_.incomplete || escaped_ || !stack_.empty(),
            .blank_bash_keeps = out_.blank_bash_keeps};
  }

 private:
  // Inside quotes such a character is text like any other; bash reads it as
  // part of a word only where it reads text unquoted (an escaped one included).
  void note_blank_bash_keeps() {
    if (out_.blank_bash_keeps || pos_ < char_end_) return;
    char_end_ = pos_ + std::max<std::size_t>(1, util::utf8_sequence_length(text_, pos_));
    if (!escaped_ && stack_.empty() && reading_ != Reading::Shell) return;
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
    if (c == '\n' && !here_documents_.empty() && !stack_.empty()) line_feed_in_frame();
    if (stack_.empty()) {
      if (reading_ == Reading::Shell) return normal(c, true);
      return expanded(c);
    }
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
      case Context::Arith:
      case Context::Bracket:
        return bracketed(c);
    }
  }

  // A line feed inside a frame while here-documents of the segment's own
  // level wait for their bodies. Inside quotes it is text and the bodies
  // start after the next one; inside a substitution bash's reading is not
  // worth guessing.
  void line_feed_in_frame() {
    const Context context = stack_.back().context;
    if (context == Context::SingleQuote || context == Context::DoubleQuote ||
        context == Context::AnsiQuote) {
      return;
    }
    out_.incomplete = true;
    here_documents_.clear();
  }

  // Text bash expands as in double quotes, where quotes are plain characters.
  void expanded(char c) {
    if (reading_ == Reading::Arithmetic && is_name_start(c) &&
        (pos_ == 0 || !continues_arithmetic_word(text_[pos_ - 1]))) {
      current_.expands_variable = true;
      return;
    }
    switch (c) {
      case '\\':
        escaped_ = true;
        return;
      case '$':
        dollar(true);
        return;
      case '`':
        open_substitution(Context::Backtick, pos_ + 1);
        return;
      default:
        return;
    }
  }

  // What opens alike in unquoted text and inside «$[ ... ]»: an escape, a
  // quote, a backtick or a «$». True when `c` was one of them.
  bool quoted_or_expanded(char c) {
    switch (c) {
      case '\\':
        escaped_ = true;
        return true;
      case '\'':
        stack_.push_back({Context::SingleQuote, pos_ + 1, false});
        return true;
      case '"':
        stack_.push_back({Context::DoubleQuote, pos_ + 1, false});
        return true;
      case '`':
        open_substitution(Context::Backtick, pos_ + 1);
        return true;
      case '$':
        dollar(false);
        return true;
      default:
        return false;
    }
  }

  // Inside «$[ ... ]». Bash finds its end the way it finds the end of any
  // group: quotes, escapes and substitutions are stepped over whole, and a
  // «[» must be closed before the «]» that ends it. Only then does it expand
  // the inside, as text (see close_arithmetic).
  void bracketed(char c) {
    if (quoted_or_expanded(c)) return;
    switch (c) {
      case '(':
        ++stack_.back().parentheses;
        return;
      case ')':
        if (--stack_.back().parentheses < 0) unsure_where_groups_close();
        return;
      case '[':
        stack_.push_back({Context::Bracket, pos_ + 1, false});
        return;
      case ']':
        if (stack_.back().parentheses != 0) unsure_where_groups_close();
        if (stack_.back().context == Context::Bracket) {
          stack_.pop_back();
        } else {
          close_arithmetic();
        }
        return;
      default:
        return;
    }
  }

  // Bash counts parentheses here among those of every «$((» around them, and
  // this reading cannot tell whether they balance.
  void unsure_where_groups_close() {
    for (auto& frame : stack_) frame.unsure = frame.unsure || frame.group_open != kNowhere;
  }

  // Unquoted text, at the segment's own level or inside a group.
  void normal(char c, bool top) {
    if (quoted_or_expanded(c)) return;
    switch (c) {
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
        if (top) line_feed();
        return;
      case '#':
        if (top) hash_on_line_ = true;
        return;
      case '|':
        if (top) separator(true);
        return;
      default:
        return;
    }
  }

  bool next_is(char c) const { return pos_ + 1 < text_.size() && text_[pos_ + 1] == c; }

  // At "$": a substitution, arithmetic, an ANSI-C string, or a variable expansion.
  void dollar(bool in_double_quotes) {
    if (pos_ + 1 >= text_.size()) return;
    const char n = text_[pos_ + 1];
    if (is_special_parameter(n)) {
      // «$$», «$#», «$?»...: the character is the parameter's name, so it
      // starts nothing («$$[» is the process id and a «[»).
      if (is_ascii_digit(n)) current_.expands_variable = true;
      ++pos_;
    } else if (n == '(') {
      ++pos_;
      const std::size_t first = past_joined_lines(pos_ + 1);
      open_substitution(Context::Paren, pos_ + 1,
                        first < text_.size() && text_[first] == '(' ? first : kNowhere);
    } else if (n == '[') {
      ++pos_;
      open_substitution(Context::Arith, pos_ + 1);
    } else if (n == '\'' && !in_double_quotes) {
      // In text bash expands later (a here-document's body, arithmetic) it is
      // a plain «'…'», ending elsewhere.
      if (reading_ != Reading::Shell) unsure_where_groups_close();
      ++pos_;
      stack_.push_back({Context::AnsiQuote, pos_ + 1, false});
    } else if (n == '{' || n == '_' || is_ascii_digit(n) || is_ascii_letter(n)) {
      current_.expands_variable = true;
    }
  }

  // `group_open`: see Frame. Such a text is known to be a command only once
  // it has ended.
  void open_substitution(Context context, std::size_t body_start,
                         std::size_t group_open = kNowhere) {
    // Arithmetic evaluates what a command substitution prints: «a[$(...)]»
    // there runs again. Only nested arithmetic («$[ $[ 1 ] ]») gives a number.
    if (reading_ == Reading::Arithmetic && stack_.empty() && context != Context::Arith &&
        group_open == kNowhere) {
      current_.expands_variable = true;
    }
    // Bash's check for arithmetic counts the parentheses inside backquotes,
    // where a «case» pattern or a comment may leave one unmatched.
    if (context == Context::Backtick) unsure_where_groups_close();
    stack_.push_back({context, body_start, open_substitutions_ == 0, group_open});
    ++open_substitutions_;
  }

  // Past the backslash and line feed pairs at `at`, which bash joins away.
  std::size_t past_joined_lines(std::size_t at) const {
    while (at + 1 < text_.size() && text_[at] == '\\' && text_[at + 1] == '\n') at += 2;
    return at;
  }

  // Bash 5.2 reads «$(…)» as arithmetic when its text starts with «(», its
  // last character is «)» and the parentheses between those two balance from
  // left to right, quoted text and escaped characters stepped over: when the
  // group its first «(» opens closes at its last character. Anything else is
  // a command substitution, even when it ends in «))» («$((1)|(rm x))»). Dash
  // reads every «$((» as arithmetic, and refuses those others.
  bool ends_as_arithmetic(const Frame& frame) const {
    return frame.group_close != kNowhere && !frame.unsure &&
           past_joined_lines(frame.group_close + 1) == pos_;
  }

  // Whether `frame`, just closed, is the group that the first «(» of the
  // «$(» around it opened (see Frame::group_open).
  bool closes_first_group_of_enclosing(const Frame& frame) const {
    return frame.context == Context::Paren && !stack_.empty() &&
           stack_.back().group_open != kNowhere && frame.body_start == stack_.back().group_open + 1;
  }

  void close_substitution() {
    const Frame frame = stack_.back();
    stack_.pop_back();
    --open_substitutions_;
    if (closes_first_group_of_enclosing(frame)) stack_.back().group_close = pos_;
    if (frame.group_open != kNowhere) {
      if (ends_as_arithmetic(frame)) return close_dollar_arithmetic(frame);
      // A command after all: what it prints is evaluated again (see
      // open_substitution).
      if (reading_ == Reading::Arithmetic && stack_.empty()) current_.expands_variable = true;
    }
    if (!frame.recorded) return;
    const auto body = text_.substr(frame.body_start, pos_ - frame.body_start);
    const bool in_double_quotes = !stack_.empty() && stack_.back().context == Context::DoubleQuote;
    current_.substitutions.push_back(
        frame.context == Context::Backtick
            ? grammar_reading::unescaped_backtick_body(body, in_double_quotes)
            : std::string(body));
  }

  // At the «]» that ends «$[ ... ]». Bash expands its inside as in double
  // quotes, so «$(...)» and backticks run even between single quotes.
  void close_arithmetic() {
    const Frame frame = stack_.back();
    stack_.pop_back();
    --open_substitutions_;
    // Inside another substitution, that substitution's own reading sees it.
    if (!frame.recorded) return;
    take_arithmetic(text_.substr(frame.body_start, pos_ - frame.body_start));
  }

  // At the «)» that ends «$((…))» bash reads as arithmetic: its inside is
  // expanded and evaluated as that of «$[ … ]» is, and holds no command of its
  // own.
  void close_dollar_arithmetic(const Frame& frame) {
    if (!frame.recorded) return;
    take_arithmetic(text_.substr(frame.group_open + 1, frame.group_close - frame.group_open - 1));
  }

  void take_arithmetic(std::string_view inside) {
    take_expanded(Scanner(inside, Reading::Arithmetic, depth_ + 1).run_expanded());
  }

  // What expanded text of this segment holds is the segment's.
  void take_expanded(ExpandedScan scan) {
    for (auto& substitution : scan.found.substitutions) {
      current_.substitutions.push_back(std::move(substitution));
    }
    if (scan.found.expands_variable) current_.expands_variable = true;
    if (scan.incomplete) out_.incomplete = true;
    if (scan.blank_bash_keeps) out_.blank_bash_keeps = true;
  }

  // At an unquoted ";", "&", "|" of the segment's own level; "&&" and "||" are one.
  void separator(bool doubled) {
    const char c = text_[pos_];
    end_line_piece();
    push_segment(pos_);
    // «|&» pipes standard error too: one operator.
    if ((doubled && next_is(c)) || (c == '|' && next_is('&'))) ++pos_;
    segment_start_ = pos_ + 1;
    piece_start_ = pos_ + 1;
  }

  // At a separator or line feed of the segment's own level: the command that
  // ends here on this line. An empty one («;;», a line that starts with «;»)
  // or one that starts with a word that closes a compound command is a syntax
  // error: an interactive bash then drops the line, here-documents and all,
  // and reads the lines below as commands.
  void end_line_piece(bool at_line_feed = false) {
    const auto piece = text_.substr(piece_start_, pos_ - piece_start_);
    const auto words = bash_words(piece);
    if (words.empty()) {
      // «cat <<E;» and «cat <<E |» end their line well.
      if (!at_line_feed) unreadable_line_ = true;
      return;
    }
    static constexpr std::string_view kClosers[] = {"fi",   "done", "then", "esac", "do",
                                                    "else", "elif", "in",   "]]"};
    for (const auto closer : kClosers) {
      if (words.front() == closer) unreadable_line_ = true;
    }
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
    // A «#» before the operator may start a comment that holds it, and then
    // the lines below are commands, not a body. Bash reads a substitution or
    // arithmetic in the delimiter word whole, past where this reading stops.
    // Neither serves an honest command.
    if (hash_on_line_ || (start < text_.size() && text_[start] == '#')) out_.incomplete = true;
    if (word.find('`') != std::string_view::npos || word.find("$[") != std::string_view::npos ||
        word.find("${") != std::string_view::npos || (j < text_.size() && text_[j] == '(')) {
      out_.incomplete = true;
    }
    here_documents_.push_back(
        {words.empty() ? std::string() : words.front(), strip_tabs, delimiter_is_quoted(word)});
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

  // At a line feed of the segment's own level.
  void line_feed() {
    if (!here_documents_.empty()) {
      end_line_piece(/*at_line_feed=*/true);
      if (unreadable_line_) out_.incomplete = true;
      read_here_document_bodies_after_line();
    }
    hash_on_line_ = false;
    unreadable_line_ = false;
    piece_start_ = pos_ + 1;
  }

  // At the line feed that ends a line with here-documents: their bodies follow
  // in order, each up to a line that is exactly its delimiter. Bash reads them
  // as text, not as commands: they leave the segment, and only what an
  // unquoted body expands is judged, as part of this segment.
  void read_here_document_bodies_after_line() {
    const auto read = read_here_document_bodies(text_, pos_, here_documents_);
    here_documents_.clear();
    if (!read.ended) out_.incomplete = true;
    for (const auto& body : read.bodies) {
      if (body.quoted) continue;
      // Bash joins the lines of an unquoted body before it expands them:
      // «$\» and «(touch x)» on the next line read «$(touch x)».
      const auto text = joined_body_lines(text_.substr(body.start, body.end - body.start));
      take_expanded(Scanner(text, Reading::Expanded, depth_ + 1).run_expanded());
    }
    // The line feed stays; the bodies and delimiter lines go.
    kept_text_.append(text_.substr(segment_start_, pos_ + 1 - segment_start_));
    segment_start_ = read.end;
    pos_ = read.end - 1;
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
    kept_text_.append(text_.substr(segment_start_, end - segment_start_));
    const auto trimmed = util::trim_unicode(kept_text_);
    if (!trimmed.empty()) {
      current_.text = std::string(trimmed);
      out_.segments.push_back(std::move(current_));
    } else if (!out_.segments.empty()) {
      // Only here-document bodies stood here («cat <<E;» and its body): what
      // they expand belongs to the segment before, which holds their operator.
      auto& before = out_.segments.back();
      for (auto& substitution : current_.substitutions) {
        before.substitutions.push_back(std::move(substitution));
      }
      before.expands_variable = before.expands_variable || current_.expands_variable;
    } else if (!current_.substitutions.empty() || current_.expands_variable) {
      out_.incomplete = true;
    }
    current_ = SegmentScan{};
    kept_text_.clear();
  }

  std::string_view text_;
  Reading reading_;
  std::uint8_t depth_;
  std::size_t pos_ = 0;
  std::size_t segment_start_ = 0;
  bool escaped_ = false;
  std::vector<Frame> stack_;
  std::size_t open_substitutions_ = 0;
  SegmentScan current_;
  TextScan out_;
  std::vector<HereDocument> here_documents_;
  // An unquoted «#» stood on this line of the segment's own level.
  bool hash_on_line_ = false;
  // Where the command being read on this line started (after the line feed or
  // separator before it), and whether a command of this line was unreadable.
  std::size_t piece_start_ = 0;
  bool unreadable_line_ = false;
  // The segment's text before `segment_start_` once here-document bodies were
  // cut out of it.
  std::string kept_text_;
  // Where the character being looked at for blanks ends.
  std::size_t char_end_ = 0;
};

}  // namespace

TextScan scan_text(std::string_view text) {
  return Scanner(text).run();
}

ArithmeticScan scan_arithmetic(std::string_view text) {
  auto scan = Scanner(text, Reading::Arithmetic, 1).run_expanded();
  return {.substitutions = std::move(scan.found.substitutions),
          .reads_variable = scan.found.expands_variable,
          .incomplete = scan.incomplete || scan.blank_bash_keeps};
}

std::vector<std::string> split_segments(std::string_view text) {
  auto scan = scan_text(text);
  std::vector<std::string> out;
  out.reserve(scan.segments.size());
  for (auto& segment : scan.segments) out.push_back(std::move(segment.text));
  return out;
}

}  // namespace kavo::policy
