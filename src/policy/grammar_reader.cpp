#include "policy/grammar_reader.hpp"

#include <array>
#include <optional>
#include <span>

#include "policy/bash_words.hpp"
#include "policy/grammar_words.hpp"
#include "policy/here_document.hpp"
#include "policy/program_word.hpp"
#include "policy/segments.hpp"
#include "policy/shell_body.hpp"
#include "policy/simple_command.hpp"

namespace kavo::policy {
namespace grammar_reading {

// Reserved words this reader takes apart; every other one is outside.
constexpr std::array<std::string_view, 22> kReservedWords = {
    "if", "then", "else", "elif",     "fi",   "case", "esac", "for", "select", "while", "until",
    "do", "done", "in",   "function", "time", "{",    "}",    "!",   "[[",     "]]",    "coproc"};

bool is_reserved(std::string_view word) {
  for (const auto reserved : kReservedWords) {
    if (word == reserved) return true;
  }
  return false;
}

bool among(std::span<const std::string_view> stops, std::string_view word) {
  for (const auto stop : stops) {
    if (stop == word) return true;
  }
  return false;
}

// Where a list ends: the end of the text (""), «)», or a reserved word.
constexpr std::string_view kEndOfText = "";
constexpr std::string_view kCloseParen = ")";

class Reader {
 public:
  Reader(std::string_view text, std::uint8_t depth, std::vector<std::string>& commands)
      : text_(text), depth_(depth), commands_(commands) {}

  // The whole text as a list of commands.
  bool read_text() {
    static constexpr std::array<std::string_view, 1> kStops = {kEndOfText};
    return depth_ < kMaxNestingDepth && read_list(kStops, /*may_be_empty=*/true).has_value();
  }

  // The whole text as the body of an unquoted here-document.
  bool read_expanded_text() {
    return depth_ < kMaxNestingDepth && read_double_quoted(/*closing=*/std::nullopt);
  }

 private:
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool at_end() const { return pos_ >= text_.size(); }

  // Blanks, and backslash-newline pairs, which the shell removes (where no
  // here-document waits for the line to end).
  void skip_blanks() {
    while (!at_end()) {
      if (is_blank(peek())) {
        ++pos_;
      } else if (peek() == '\\' && peek(1) == '\n' && here_documents_.empty()) {
        pos_ += 2;
      } else {
        return;
      }
    }
  }

  // Blanks and line feeds between commands; a line feed ends the line whose
  // here-documents wait for their bodies.
  bool skip_blanks_and_lines() {
    for (;;) {
      skip_blanks();
      if (peek() != '\n') return true;
      if (!line_feed()) return false;
    }
  }

  bool line_feed() {
    if (here_documents_.empty()) {
      ++pos_;
      return true;
    }
    // Bodies announced inside a substitution but due after a line of the
    // text around it, or the reverse: bash's reading is not worth guessing.
    if (here_document_level_ != level_) return false;
    const auto read = read_here_document_bodies(text_, pos_, here_documents_);
    if (!read.ended) return false;
    for (const auto& body : read.bodies) {
      if (body.quoted) continue;
      const auto joined = joined_body_lines(text_.substr(body.start, body.end - body.start));
      if (!Reader(joined, static_cast<std::uint8_t>(depth_ + 1), commands_).read_expanded_text()) {
        return false;
      }
    }
    here_documents_.clear();
    pos_ = read.end;
    return true;
  }

  // The unquoted word at the reading position when it is a reserved word.
  std::string_view reserved_word_here() const {
    std::size_t end = pos_;
    while (end < text_.size() && !is_metacharacter(text_[end])) ++end;
    const auto word = text_.substr(pos_, end - pos_);
    // «!(…)» is a pattern where extglob is on.
    if (word == "!" && end < text_.size() && text_[end] == '(') return {};
    return is_reserved(word) ? word : std::string_view();
  }

  // Enters one more level of nesting within this text.
  bool deeper() { return depth_ + ++level_ < kMaxNestingDepth; }

  // A list up to one of `stops`, which it reads past; the stop found. A list
  // that must hold a command and holds none is a syntax error to bash.
  std::optional<std::string_view> read_list(std::span<const std::string_view> stops,
                                            bool may_be_empty) {
    bool need_command = !may_be_empty;
    for (;;) {
      if (!skip_blanks_and_lines()) return std::nullopt;
      const auto stop = stop_here(stops);
      if (stop) {
        if (need_command) return std::nullopt;
        return stop;
      }
      if (at_end() || peek() == ')' || peek() == ';' || peek() == '&' || peek() == '|') {
        return std::nullopt;
      }
      if (!read_pipeline()) return std::nullopt;
      need_command = false;
      skip_blanks();
      const char c = peek();
      if (c == ';') {
        // «;;», «;&» and «;;&» belong to «case».
        if (peek(1) == ';' || peek(1) == '&') return std::nullopt;
        ++pos_;
      } else if ((c == '&' && peek(1) == '&') || (c == '|' && peek(1) == '|')) {
        pos_ += 2;
        need_command = true;
      } else if (c == '&') {
        ++pos_;
      } else if (!(at_end() || c == '\n' || c == ')')) {
        return std::nullopt;
      }
    }
  }

  // The stop standing at the reading position, read past; none otherwise.
  std::optional<std::string_view> stop_here(std::span<const std::string_view> stops) {
    if (at_end()) {
      // A here-document that never found its delimiter line.
      if (!here_documents_.empty()) return std::nullopt;
      return among(stops, kEndOfText) ? std::optional(kEndOfText) : std::nullopt;
    }
    if (peek() == ')') {
      if (!among(stops, kCloseParen) || !here_documents_.empty()) return std::nullopt;
      ++pos_;
      --level_;
      return kCloseParen;
    }
    const auto word = reserved_word_here();
    if (word.empty() || !among(stops, word)) return std::nullopt;
    pos_ += word.size();
    return word;
  }

  bool read_pipeline() {
    // «!» and «time [-p]» before the first command only.
    for (;;) {
      const auto word = reserved_word_here();
      if (word == "!") {
        ++pos_;
      } else if (word == "time") {
        pos_ += word.size();
        skip_time_options();
      } else {
        break;
      }
      skip_blanks();
    }
    for (;;) {
      if (!read_command()) return false;
      skip_blanks();
      if (peek() != '|' || peek(1) == '|') return true;
      pos_ += peek(1) == '&' ? 2 : 1;
      if (!skip_blanks_and_lines()) return false;
    }
  }

  // «time» takes «-p» and then «--» before the pipeline it times.
  void skip_time_options() {
    for (const std::string_view option : {"-p", "--"}) {
      skip_blanks();
      const auto after = pos_ + option.size();
      if (text_.substr(pos_, option.size()) == option &&
          (after >= text_.size() || is_metacharacter(text_[after]))) {
        pos_ = after;
      }
    }
  }

  bool read_command() {
    const auto word = reserved_word_here();
    if (word == "{") {
      static constexpr std::array<std::string_view, 1> kStops = {"}"};
      ++pos_;
      return deeper() && read_list(kStops, false) && leave() && read_trailing_redirections();
    }
    if (word == "if") return read_if();
    if (word == "[[") return read_conditional();
    if (word == "while" || word == "until") {
      static constexpr std::array<std::string_view, 1> kDo = {"do"};
      static constexpr std::array<std::string_view, 1> kDone = {"done"};
      pos_ += word.size();
      return deeper() && read_list(kDo, false) && read_list(kDone, false) && leave() &&
             read_trailing_redirections();
    }
    // Every other reserved word opens what is not read here, or stands
    // where no command starts.
    if (!word.empty()) return false;
    if (peek() == '(') {
      // «((» is an arithmetic command.
      if (peek(1) == '(') return false;
      static constexpr std::array<std::string_view, 1> kStops = {kCloseParen};
      ++pos_;
      // The closing «)» leaves the level.
      return deeper() && read_list(kStops, false) && read_trailing_redirections();
    }
    return read_plain_command();
  }

  // «[[ … ]]» on one line, without groups, whose operands of «-eq» and the
  // like are numbers and whose names of «-v» and «-R» hold no subscript but
  // a number: bash evaluates those as arithmetic. Handed to the globs whole.
  bool read_conditional() {
    const std::size_t start = pos_;
    pos_ += 2;
    std::vector<std::string_view> words;
    for (;;) {
      skip_blanks();
      const char c = peek();
      if (at_end() || c == '(' || c == ')' || c == '\n' || c == ';') return false;
      if ((c == '&' && peek(1) == '&') || (c == '|' && peek(1) == '|')) {
        words.push_back(text_.substr(pos_, 2));
        pos_ += 2;
        continue;
      }
      if ((c == '<' || c == '>') && peek(1) != '(') {
        words.push_back(text_.substr(pos_++, 1));
        continue;
      }
      if (c == '&' || c == '|') return false;
      ReadWord word;
      if (!read_word(word)) return false;
      if (word.raw == "]]") break;
      words.push_back(word.raw);
    }
    if (!conditional_operands_are_plain(words)) return false;
    commands_.emplace_back(text_.substr(start, pos_ - start));
    return read_trailing_redirections();
  }

  bool leave() {
    --level_;
    return true;
  }

  bool read_if() {
    static constexpr std::array<std::string_view, 1> kThen = {"then"};
    static constexpr std::array<std::string_view, 3> kAfterThen = {"elif", "else", "fi"};
    static constexpr std::array<std::string_view, 1> kFi = {"fi"};
    pos_ += 2;
    if (!deeper()) return false;
    for (;;) {
      if (!read_list(kThen, false)) return false;
      const auto next = read_list(kAfterThen, false);
      if (!next) return false;
      if (*next == "fi") break;
      if (*next == "else") {
        if (!read_list(kFi, false)) return false;
        break;
      }
    }
    return leave() && read_trailing_redirections();
  }

  // After a compound command: its redirections, up to what ends the command.
  bool read_trailing_redirections() {
    for (;;) {
      skip_blanks();
      if (!redirection_here()) return true;
      if (!read_redirection()) return false;
    }
  }

  // An optional descriptor number, then «<» or «>», or «&>»; «<(» and «>(»
  // are process substitutions, not redirections.
  bool redirection_here() const {
    std::size_t k = pos_;
    while (k < text_.size() && text_[k] >= '0' && text_[k] <= '9') ++k;
    if (k >= text_.size()) return false;
    const char c = text_[k];
    if (c == '&' && k == pos_) return k + 1 < text_.size() && text_[k + 1] == '>';
    if (c != '<' && c != '>') return false;
    return k + 1 >= text_.size() || text_[k + 1] != '(';
  }

  bool read_redirection() {
    while (peek() >= '0' && peek() <= '9') ++pos_;
    if (peek() == '<' && peek(1) == '<' && peek(2) != '<') return read_here_document_operator();
    const bool duplicates = (peek() == '<' || peek() == '>') && peek(1) == '&';
    if (peek() == '&') {
      pos_ += peek(2) == '>' ? 3 : 2;  // «&>», «&>>»
    } else if (peek() == '<') {
      pos_ += (peek(1) == '<' ? 3 : (peek(1) == '&' || peek(1) == '>') ? 2 : 1);
    } else {
      pos_ += (peek(1) == '>' || peek(1) == '|' || peek(1) == '&') ? 2 : 1;
    }
    skip_blanks();
    if (at_end() || is_metacharacter(peek())) return false;
    ReadWord target;
    if (!read_word(target)) return false;
    // «n<&m-» moves a descriptor; moving the one the shell reads its
    // commands from leaves the session unable to read the next one.
    return !duplicates || target.raw == "-" || !target.raw.ends_with('-');
  }

  // «<<» or «<<-» and the delimiter word, plain or quoted; its body follows
  // the next line feed of this level.
  bool read_here_document_operator() {
    pos_ += 2;
    const bool strip_tabs = peek() == '-';
    if (strip_tabs) ++pos_;
    skip_blanks();
    const std::size_t start = pos_;
    while (!at_end() && !is_metacharacter(peek())) {
      const char c = peek();
      // The delimiter is never expanded, but a «$» or a backtick in it makes
      // bash's reading of it too subtle to follow.
      if (c == '$' || c == '`' || c == '!' || (c == '#' && pos_ == start)) return false;
      if (c == '\\') {
        if (peek(1) == '\0' || peek(1) == '\n') return false;
        pos_ += 2;
      } else if (c == '\'' || c == '"') {
        const auto close = text_.find(c, pos_ + 1);
        if (close == std::string_view::npos) return false;
        if (c == '"' && text_.substr(pos_, close - pos_).find('\\') != std::string_view::npos) {
          return false;
        }
        pos_ = close + 1;
      } else if (is_plain_word_character(c)) {
        ++pos_;
      } else {
        return false;
      }
    }
    const auto word = text_.substr(start, pos_ - start);
    const auto words = bash_words(word);
    if (words.size() != 1 || words.front().empty()) return false;
    if (!here_documents_.empty() && here_document_level_ != level_) return false;
    here_document_level_ = level_;
    here_documents_.push_back({words.front(), strip_tabs, delimiter_is_quoted(word)});
    return true;
  }

  bool read_plain_command() {
    const std::size_t start = pos_;
    std::size_t end = pos_;
    std::vector<ReadWord> words;
    for (;;) {
      skip_blanks();
      if (redirection_here()) {
        if (!read_redirection()) return false;
        end = pos_;
        continue;
      }
      const char c = peek();
      if (at_end() || c == '\n' || c == ';' || c == '&' || c == '|' || c == ')') break;
      // «NAME ()» defines a function; «(» elsewhere is a syntax error.
      if (c == '(') return false;
      ReadWord word;
      const std::size_t word_start = pos_;
      if (!read_word(word)) return false;
      // «{NAME}>» and «{NAME[…]}<» assign a descriptor to a variable.
      if (text_[word_start] == '{' &&
          (peek() == '<' || peek() == '>' || (peek() == '&' && peek(1) == '>'))) {
        return false;
      }
      words.push_back(word);
      end = pos_;
    }
    if (!words.empty() && !program_word_passes(words)) return false;
    const auto text = text_.substr(start, end - start);
    if (text.empty()) return false;
    commands_.emplace_back(text);
    return read_nested_shells(text);
  }

  // The command strings of nested shells, each read whole in turn.
  bool read_nested_shells(std::string_view text) {
    const auto shells = nested_shell_bodies(policy::read_simple_command(text));
    if (shells.unreadable) return false;
    for (const auto& body : shells.bodies) {
      if (!Reader(body, static_cast<std::uint8_t>(depth_ + 1), commands_).read_text()) return false;
    }
    return true;
  }

  // One word, up to the next unquoted metacharacter.
  bool read_word(ReadWord& word) {
    const std::size_t start = pos_;
    if (peek() == '#') return false;  // a comment, or not, by a shell option
    while (!at_end()) {
      const char c = peek();
      if ((c == '<' || c == '>') && peek(1) == '(') {
        if (pos_ != start) break;
        pos_ += 2;
        word.expands = true;
        if (!read_substitution_body()) return false;
        continue;
      }
      if (is_metacharacter(c)) break;
      if (!read_word_part(word)) return false;
    }
    word.raw = text_.substr(start, pos_ - start);
    if (has_unquoted_pattern(word.raw)) word.expands = true;
    return pos_ > start;
  }

  bool read_word_part(ReadWord& word) {
    const char c = peek();
    switch (c) {
      case '\\':
        if (peek(1) == '\0' || (peek(1) == '\n' && !here_documents_.empty())) return false;
        pos_ += 2;
        return true;
      case '\'':
        return read_single_quoted(pos_ + 1, /*ansi=*/false);
      case '"':
        ++pos_;
        return read_double_quoted('"', &word);
      case '$':
        return read_dollar(/*in_double_quotes=*/false, &word);
      case '`':
        word.expands = true;
        return read_backtick(/*in_double_quotes=*/false);
      default:
        if (!is_plain_word_character(c)) return false;
        ++pos_;
        return true;
    }
  }

  // Double-quoted text after its opening quote, through `closing`; or, with
  // no closing character, a here-document body to the end of the text.
  bool read_double_quoted(std::optional<char> closing, ReadWord* word = nullptr) {
    while (!at_end()) {
      const char c = peek();
      if (closing && c == *closing) {
        ++pos_;
        return true;
      }
      // A line of the text ends inside the quotes while here-documents wait.
      if (c == '\n' && !here_documents_.empty()) return false;
      if (c == '\\') {
        if (peek(1) == '\0' || (peek(1) == '\n' && !here_documents_.empty())) return false;
        pos_ += 2;
      } else if (c == '$') {
        if (!read_dollar(/*in_double_quotes=*/true, word)) return false;
      } else if (c == '`') {
        if (word) word->expands = true;
        if (!read_backtick(/*in_double_quotes=*/closing.has_value())) return false;
      } else {
        ++pos_;
      }
    }
    return !closing;
  }

  bool read_dollar(bool in_double_quotes, ReadWord* word) {
    const char next = peek(1);
    if (next == '?' || next == '#' || next == '$' || next == '!' || next == '-') {
      if (word) word->expands = true;
      pos_ += 2;
      return true;
    }
    if (next == '\'' && !in_double_quotes) return read_ansi_quoted();
    if (next == '"' && !in_double_quotes) {
      pos_ += 2;
      return read_double_quoted('"', word);
    }
    if (word && (next == '(' || next == '[')) word->expands = true;
    if (next == '(' && peek(2) == '(') return read_arithmetic("))");
    if (next == '[') return read_arithmetic("]");
    if (next == '(') {
      pos_ += 2;
      return read_substitution_body();
    }
    // A «$» that starts nothing is a «$».
    if (next == '\0' || is_blank(next) || next == '\n' ||
        std::string_view("/%.,:=+^~]}\\").find(next) != std::string_view::npos ||
        (in_double_quotes ? next == '"' : is_metacharacter(next))) {
      ++pos_;
      return true;
    }
    // A variable, «${…}», a positional parameter, «$@», «$*», «$_».
    return false;
  }

  // «$'…'»: escapes up to the closing quote, nothing expanded.
  bool read_ansi_quoted() { return read_single_quoted(pos_ + 2, /*ansi=*/true); }

  // Single-quoted text from `start` through its closing quote; a line feed in
  // it only where no here-document waits for its line to end.
  bool read_single_quoted(std::size_t start, bool ansi) {
    for (pos_ = start; !at_end(); ++pos_) {
      const char c = peek();
      if (ansi && c == '\\') {
        ++pos_;
      } else if (c == '\'') {
        ++pos_;
        return true;
      } else if (c == '\n' && !here_documents_.empty()) {
        return false;
      }
    }
    return false;
  }

  // «$(( … ))» or «$[ … ]» holding numbers, operators and such arithmetic
  // in turn only: a name in it is a variable whose value bash evaluates as
  // arithmetic again, and a quote or substitution may make one.
  bool read_arithmetic(std::string_view closing) {
    pos_ += closing.size() == 2 ? 3 : 2;
    if (!deeper()) return false;
    int parentheses = 0;
    bool in_number = false;
    while (!at_end()) {
      const char c = peek();
      if (c == closing.front() && parentheses == 0) {
        if (text_.substr(pos_, closing.size()) != closing) return false;
        pos_ += closing.size();
        return leave();
      }
      if (c == '$' && (peek(1) == '[' || (peek(1) == '(' && peek(2) == '('))) {
        if (!read_arithmetic(peek(1) == '[' ? "]" : "))")) return false;
        in_number = false;
        continue;
      }
      if (!arithmetic_character(c, in_number, parentheses)) return false;
      ++pos_;
    }
    return false;
  }

  // One character of arithmetic. Letters, «_», «@» and «#» only go on a
  // number («0x1f», «16#ff», «2#1_0»), never start a name.
  bool arithmetic_character(char c, bool& in_number, int& parentheses) const {
    if (c >= '0' && c <= '9') {
      in_number = true;
      return true;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '@' || c == '#') {
      return in_number;
    }
    in_number = false;
    if (c == '(') {
      ++parentheses;
      return true;
    }
    if (c == ')') return --parentheses >= 0;
    return is_blank(c) || std::string_view("+-*/%<>=&|^~?:,!").find(c) != std::string_view::npos;
  }

  // The body of «$(», «<(» or «>(» after its opening, through its «)».
  bool read_substitution_body() {
    static constexpr std::array<std::string_view, 1> kStops = {kCloseParen};
    return deeper() && read_list(kStops, /*may_be_empty=*/true).has_value();
  }

  // A backtick body, read as the text its shell gets once the escaping
  // backslashes are gone.
  bool read_backtick(bool in_double_quotes) {
    const std::size_t open = pos_;
    for (++pos_; !at_end(); ++pos_) {
      if (peek() == '\\') {
        ++pos_;
      } else if (peek() == '`') {
        break;
      }
    }
    if (at_end()) return false;
    const auto body = text_.substr(open + 1, pos_ - open - 1);
    ++pos_;
    if (!here_documents_.empty() && body.find('\n') != std::string_view::npos) return false;
    const auto unescaped = unescaped_backtick_body(body, in_double_quotes);
    return Reader(unescaped, static_cast<std::uint8_t>(depth_ + level_ + 1), commands_).read_text();
  }

  std::string_view text_;
  std::uint8_t depth_;
  std::vector<std::string>& commands_;
  std::size_t pos_ = 0;
  // Groups, compound commands and substitutions open within this text.
  int level_ = 0;
  // Here-documents announced on the current line, and the level they stand at.
  std::vector<HereDocument> here_documents_;
  int here_document_level_ = 0;
};

}  // namespace grammar_reading

GrammarReading read_grammar(std::string_view command) {
  GrammarReading out;
  grammar_reading::Reader reader(command, 0, out.commands);
  if (!reader.read_text()) {
    out.outside = true;
    out.commands.clear();
  }
  return out;
}

}  // namespace kavo::policy
