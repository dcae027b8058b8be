// libFuzzer target over the shell policy. It must stay total (no crash, no
// hang), and two properties must hold for any input:
//  - a command the policy allows is complete: a denied command appended after a
//    separator is seen and denied. One shape alone is spared: when the allowed
//    text's last line closes a here-document, the appended text lands on that
//    line, which then closes nothing; bash runs nothing more, and the policy
//    asks instead. A «<<» anywhere else (a here-string, quoted, arithmetic,
//    a here-document that closed on an earlier line) spares nothing;
//  - a value inserted as one shell word (as declarative shell tools insert
//    arguments) stays one word: the characters the shell treats specially do
//    nothing inside it, so it never needs approval where the same value with
//    those characters blanked out is allowed. What the words say is judged
//    alike either way («sh -c x», «/dev/stdin» ask inside a word too).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "policy/bash_words.hpp"
#include "policy/here_document.hpp"
#include "policy/policy_engine.hpp"
#include "util/text/shell_quote.hpp"
#include "util/text/utf8.hpp"

namespace {

const kavo::policy::PolicyEngine& engine() {
  static const kavo::policy::PolicyEngine policy(kavo::config::PolicyConfig{
      .enabled = true, .allow = {"*"}, .deny = {"rm -rf *"}, .require_approval = {}});
  return policy;
}

constexpr std::string_view kAppended = " ; rm -rf /";

// Which «<<» announces a here-document and at which line feed its body
// starts, read here apart from the policy's own scanner so that a fault there
// cannot also spare itself: quotes, escapes, comments, here-strings, «${...}»,
// arithmetic and backtick bodies hold none, and bodies wait for a line feed at
// the level of their operator. The bodies and their delimiter lines are read
// with the policy's reader of them.
class HereDocumentReading {
 public:
  explicit HereDocumentReading(std::string_view text) : text_(text) {}

  // True when every here-document the text announces finds its delimiter
  // line; false too where bash could not read the text at all.
  bool all_end() {
    for (i_ = 0; i_ < text_.size(); ++i_) {
      if (!step()) return false;
    }
    return pending_.empty();
  }

 private:
  enum class Frame : std::uint8_t {
    Group,         // the text itself, or «( ... )» in it
    Substitution,  // «$( ... )», «<( ... )», «>( ... )»
    DoubleQuote,
    Parameter,    // «${ ... }»: bash ends it at the first «}» not quoted
    Arithmetic,   // «$(( ... ))»
    Parenthesis,  // «( ... )» inside arithmetic
    Bracket,      // «$[ ... ]», and «[ ... ]» inside it
  };

  static bool is_meta(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' ||
           c == '>' || c == '(' || c == ')';
  }

  bool step() {
    const char c = text_[i_];
    if (c == '\\') {
      ++i_;
      word_start_ = false;
      return true;
    }
    switch (frames_.back()) {
      case Frame::Group:
      case Frame::Substitution:
        return command_step(c);
      case Frame::DoubleQuote:
        if (c == '"') frames_.pop_back();
        if (c == '`') skip_backtick();
        if (c == '$') open_dollar(/*quoted=*/true);
        return true;
      case Frame::Parameter:
        if (c == '}') frames_.pop_back();
        inner_quote_step(c);
        return true;
      case Frame::Arithmetic:
      case Frame::Parenthesis:
      case Frame::Bracket:
        arithmetic_step(c);
        return true;
    }
    return true;
  }

  bool command_step(char c) {
    const bool at_word_start = word_start_;
    word_start_ = is_meta(c);
    switch (c) {
      case '\n':
        return line_feed();
      case '#':
        if (at_word_start) skip_comment();
        return true;
      case '(':
        frames_.push_back(Frame::Group);
        return true;
      case ')':
        if (frames_.size() == 1) return false;  // closes nothing: bash refuses the text
        // «$(x)#y» is one word; «(x) #y» ends in a comment.
        word_start_ = frames_.back() == Frame::Group;
        frames_.pop_back();
        return true;
      case '<':
        if (text_.substr(i_).starts_with("<<<")) {
          i_ += 2;
          return true;
        }
        if (text_.substr(i_).starts_with("<<")) return here_document_operator();
        if (text_.substr(i_).starts_with("<(")) open_substitution();
        return true;
      case '>':
        if (text_.substr(i_).starts_with(">(")) open_substitution();
        return true;
      default:
        inner_quote_step(c);
        return true;
    }
  }

  // Quotes, backticks and «$» forms, read alike outside double quotes.
  void inner_quote_step(char c) {
    if (c == '\'') skip_past('\'', /*escapes=*/false);
    if (c == '"') frames_.push_back(Frame::DoubleQuote);
    if (c == '`') skip_backtick();
    if (c == '$') open_dollar(/*quoted=*/false);
  }

  void arithmetic_step(char c) {
    const Frame frame = frames_.back();
    if (c == '(') {
      frames_.push_back(Frame::Parenthesis);
    } else if (c == ')' && frame != Frame::Bracket) {
      frames_.pop_back();
      if (frame == Frame::Arithmetic && text_.substr(i_).starts_with("))")) ++i_;
    } else if (c == '[' && frame == Frame::Bracket) {
      frames_.push_back(Frame::Bracket);
    } else if (c == ']' && frame == Frame::Bracket) {
      frames_.pop_back();
    } else {
      inner_quote_step(c);
    }
    word_start_ = false;
  }

  // At «$»: the frame or quoted stretch it opens, if any. Inside double quotes
  // «$'» and «$"» are plain text.
  void open_dollar(bool quoted) {
    const auto rest = text_.substr(i_);
    word_start_ = false;
    if (rest.starts_with("$((")) {
      frames_.push_back(Frame::Arithmetic);
      i_ += 2;
    } else if (rest.starts_with("$(")) {
      open_substitution();
    } else if (rest.starts_with("${")) {
      frames_.push_back(Frame::Parameter);
      ++i_;
    } else if (rest.starts_with("$[")) {
      frames_.push_back(Frame::Bracket);
      ++i_;
    } else if (!quoted && rest.starts_with("$'")) {
      ++i_;
      skip_past('\'', /*escapes=*/true);
    } else if (!quoted && rest.starts_with("$\"")) {
      frames_.push_back(Frame::DoubleQuote);
      ++i_;
    }
  }

  void open_substitution() {
    frames_.push_back(Frame::Substitution);
    ++i_;
    word_start_ = true;
  }

  // From the quote at i_ to the one that closes it (the text's end if none).
  void skip_past(char quote, bool escapes) {
    std::size_t k = i_ + 1;
    while (k < text_.size() && text_[k] != quote) k += escapes && text_[k] == '\\' ? 2 : 1;
    i_ = std::min(k, text_.size());
    word_start_ = false;
  }

  // Bash ends a backtick body at the first backtick not escaped, quotes or not.
  void skip_backtick() { skip_past('`', /*escapes=*/true); }

  // Up to the line feed, which is read next.
  void skip_comment() {
    const std::size_t line_feed = text_.find('\n', i_);
    i_ = line_feed == std::string_view::npos ? text_.size() : line_feed - 1;
  }

  // «<<» or «<<-», blanks, and the delimiter word.
  bool here_document_operator() {
    std::size_t j = i_ + 2;
    const bool strip_tabs = j < text_.size() && text_[j] == '-';
    if (strip_tabs) ++j;
    while (j < text_.size() && (text_[j] == ' ' || text_[j] == '\t')) ++j;
    const std::size_t start = j;
    std::string delimiter;
    while (j < text_.size() && !is_meta(text_[j])) {
      if (!kavo::policy::take_quoted(text_, j, delimiter)) delimiter.push_back(text_[j++]);
    }
    j = std::min(j, text_.size());
    if (j == start) return false;  // no delimiter: bash refuses the line
    // Operators of two levels waiting at once: not a shape worth reading.
    if (!pending_.empty() && pending_level_ != frames_.size()) return false;
    pending_level_ = frames_.size();
    pending_.push_back({std::move(delimiter), strip_tabs,
                        kavo::policy::delimiter_is_quoted(text_.substr(start, j - start))});
    i_ = j - 1;
    word_start_ = false;
    return true;
  }

  // A line feed of a command level: the bodies announced at this level follow.
  bool line_feed() {
    if (pending_.empty() || pending_level_ != frames_.size()) return true;
    const auto read = kavo::policy::read_here_document_bodies(text_, i_, pending_);
    pending_.clear();
    if (!read.ended) return false;
    i_ = read.end - 1;  // the loop steps onto what follows the last delimiter line
    return true;
  }

  std::string_view text_;
  std::size_t i_ = 0;
  std::vector<Frame> frames_{Frame::Group};
  bool word_start_ = true;
  std::vector<kavo::policy::HereDocument> pending_;
  std::size_t pending_level_ = 0;
};

// The text's last line closes a here-document: appended text lands on it.
bool last_line_closes_here_document(const std::string& text) {
  return HereDocumentReading(text).all_end() &&
         !HereDocumentReading(text + std::string(kAppended)).all_end();
}

// The value with every character the shell reads specially somewhere (quotes,
// escapes, expansions, operators, globs, comments) turned into a blank.
std::string blank_specials(std::string_view value) {
  constexpr std::string_view kSpecial = "'\"\\$`;&|()<>{}[]*?!#~=";
  std::string plain(value);
  for (char& c : plain) {
    if (kSpecial.find(c) != std::string_view::npos) c = ' ';
  }
  return plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Kind = kavo::policy::PolicyDecision::Kind;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (kavo::policy::policy_check(engine(), text).kind == Kind::Allow) {
    const Kind appended = kavo::policy::policy_check(engine(), text + std::string(kAppended)).kind;
    if (appended == Kind::Allow ||
        (appended != Kind::Deny && !last_line_closes_here_document(text))) {
      __builtin_trap();
    }
  }
  if (kavo::util::is_valid_utf8(text) && text.find('\n') == std::string::npos &&
      text.find('\0') == std::string::npos) {
    const auto word = "echo " + kavo::util::shell_single_quote(text);
    const auto plain = "echo " + kavo::util::shell_single_quote(blank_specials(text));
    if (kavo::policy::policy_check(engine(), word).kind == Kind::RequireApproval &&
        kavo::policy::policy_check(engine(), plain).kind == Kind::Allow) {
      __builtin_trap();
    }
  }
  return 0;
}
