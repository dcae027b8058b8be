#include "policy/grammar_reader.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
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

// The word, once unquoted, names a builtin bash has and dash lacks.
bool names_bash_only_builtin(std::string_view raw) {
  const auto words = bash_words(raw);
  return words.size() != 1 || is_bash_only_builtin(words.front());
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
  Reader(std::string_view text, ShellGrammar grammar, std::uint8_t depth,
         std::vector<std::string>& commands)
      : text_(text), grammar_(grammar), depth_(depth), commands_(commands) {}

  // The whole text as a list of commands.
  bool read_text() {
    static constexpr std::array<std::string_view, 1> kStops = {kEndOfText};
    return readable() && read_list(kStops, /*may_be_empty=*/true).has_value();
  }

  // The whole text as the body of an unquoted here-document.
  bool read_expanded_text() { return readable() && read_double_quoted(/*closing=*/std::nullopt); }

 private:
  // The shell joins a backslash and the line feed after it before it reads
  // on, outside single quotes: «$\⏎(» is «$(», «&\⏎&» is «&&». The reader
  // reads characters as the shell then sees them: `joined` is the place of
  // the character read at `at`, past such pairs. Where a here-document waits
  // for its line to end, the pair is left in place, and everything that reads
  // it is outside.
  std::size_t joined(std::size_t at) const {
    if (!here_documents_.empty()) return at;
    while (at + 1 < text_.size() && text_[at] == '\\' && text_[at + 1] == '\n') at += 2;
    return at;
  }
  // The character `ahead` places after the reading position, as read.
  char peek(std::size_t ahead = 0) const {
    std::size_t at = joined(pos_);
    for (; ahead > 0 && at < text_.size(); --ahead) at = joined(at + 1);
    return at < text_.size() ? text_[at] : '\0';
  }
  bool at_end() const { return joined(pos_) >= text_.size(); }
  // Past `count` characters as read.
  void advance(std::size_t count = 1) {
    for (; count > 0; --count) pos_ = std::min(joined(pos_) + 1, text_.size());
  }
  // The reading position on the character it reads, for what reads raw text.
  void settle() { pos_ = joined(pos_); }

  bool readable() const { return grammar_ != ShellGrammar::None && depth_ < kMaxNestingDepth; }
  // Constructs bash alone reads; dash reads them otherwise, so the shared
  // grammar leaves them outside.
  bool bash_only() const { return grammar_ == ShellGrammar::Bash; }

  // A reader of `text` nested inside this one, run by the same shell.
  Reader inner(std::string_view text, std::uint8_t depth) const {
    return Reader(text, grammar_, depth, commands_);
  }

  // Blanks, and the joined line ends between them.
  void skip_blanks() {
    while (!at_end() && is_blank(peek())) advance();
    settle();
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
      advance();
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
      if (!inner(joined, static_cast<std::uint8_t>(depth_ + 1)).read_expanded_text()) {
        return false;
      }
    }
    here_documents_.clear();
    pos_ = read.end;
    return true;
  }

  // The raw place of the character after the one at `at`, as read.
  std::size_t next_at(std::size_t at) const { return joined(at + 1); }
  char char_at(std::size_t at) const { return at < text_.size() ? text_[at] : '\0'; }

  // The unquoted word at the reading position when it is a reserved word.
  std::string_view reserved_word_here() const {
    std::string word;
    std::size_t at = joined(pos_);
    // No reserved word is longer than eight characters.
    for (; at < text_.size() && !is_metacharacter(text_[at]) && word.size() <= 8;
         at = next_at(at)) {
      word.push_back(text_[at]);
    }
    // «!(…)» is a pattern where extglob is on.
    if (word == "!" && char_at(at) == '(') return {};
    for (const auto reserved : kReservedWords) {
      if (word == reserved) return reserved;
    }
    return {};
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
        advance();
      } else if ((c == '&' && peek(1) == '&') || (c == '|' && peek(1) == '|')) {
        advance(2);
        need_command = true;
      } else if (c == '&') {
        advance();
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
      advance();
      --level_;
      return kCloseParen;
    }
    const auto word = reserved_word_here();
    if (word.empty() || !among(stops, word)) return std::nullopt;
    advance(word.size());
    return word;
  }

  bool read_pipeline() {
    // «!» and «time [-p]» before the first command only; dash takes one «!»
    // and runs a program named «time».
    bool negated = false;
    bool timed_program = false;
    for (;;) {
      const auto word = reserved_word_here();
      if (word == "!" && (!negated || bash_only())) {
        negated = true;
        advance();
      } else if (word == "time" && bash_only()) {
        if (times_a_program()) {
          timed_program = true;
          break;
        }
        advance(word.size());
        skip_time_options();
      } else {
        break;
      }
      skip_blanks();
    }
    for (;;) {
      // GNU time and its options are read as the simple command they make.
      const bool read = timed_program ? read_plain_command() : read_command();
      timed_program = false;
      if (!read) return false;
      skip_blanks();
      if (peek() != '|' || peek(1) == '|') return true;
      if (peek(1) == '&') {
        if (!bash_only()) return false;  // dash: a pipe, then «&» where a command belongs
        advance();
      }
      advance();
      if (!skip_blanks_and_lines()) return false;
    }
  }

  // «time» at the reading position is followed, past its «-p» and «--», by
  // a word starting with «-»: in posix mode bash runs the program time with
  // those words, and outside it a program named like the option. Bash in
  // posix mode decides on the word right after «time» as written, and GNU
  // time takes the words after a «-p» with their quotes removed, so there a
  // quoted option counts too («time -p "-v" touch x»). Read in either mode as
  // GNU time reads them (wrappers.hpp), the program that may run is the one
  // judged («time -p -v touch x» runs touch). A redirection after the «-p»
  // stands aside, as in any simple command: GNU time gets the words after
  // it («time -p 2>/dev/null -v touch x»), and the program the keyword would
  // time is the one GNU time runs.
  bool times_a_program() {
    const std::size_t saved = pos_;
    advance(4);
    const auto options = skip_time_options();
    skip_blanks();
    const bool program = peek() == '-' || (options == TimeOptions::P &&
                                           (redirection_here() || unquoted_dash_here()));
    pos_ = saved;
    return program;
  }

  // The options of «time» read past: none, «-p» alone (GNU time reads on), or
  // a «--» (which ends its options).
  enum class TimeOptions { None, P, End };

  // «time» takes «-p» and then «--» before the pipeline it times.
  TimeOptions skip_time_options() {
    auto read = TimeOptions::None;
    for (const std::string_view option : {"-p", "--"}) {
      skip_blanks();
      if (peek() == option[0] && peek(1) == option[1] &&
          (peek(2) == '\0' || is_metacharacter(peek(2)))) {
        advance(2);
        read = option == "-p" ? TimeOptions::P : TimeOptions::End;
      }
    }
    return read;
  }

  // The word at the reading position starts with «-» once its quotes and
  // escapes are removed («"-v"», «\-v», «$'\x2dv'», «""-v»).
  bool unquoted_dash_here() const {
    std::string first;
    for (std::size_t at = joined(pos_); at < text_.size() && first.empty(); at = joined(at)) {
      const char c = text_[at];
      const bool quoted = c == '\'' || c == '"' || c == '\\' ||
                          (c == '$' && (char_at(at + 1) == '\'' || char_at(at + 1) == '"'));
      if (!quoted) return c == '-';
      if (!take_quoted(text_, at, first)) return false;
    }
    return first.starts_with('-');
  }

  bool read_command() {
    const auto word = reserved_word_here();
    if (word == "{") {
      static constexpr std::array<std::string_view, 1> kStops = {"}"};
      advance();
      return deeper() && read_list(kStops, false) && leave() && read_trailing_redirections();
    }
    if (word == "if") return read_if();
    if (word == "[[") return bash_only() && read_conditional();
    if (word == "while" || word == "until") {
      static constexpr std::array<std::string_view, 1> kDo = {"do"};
      static constexpr std::array<std::string_view, 1> kDone = {"done"};
      advance(word.size());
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
      advance();
      // The closing «)» leaves the level.
      return deeper() && read_list(kStops, false) && read_trailing_redirections();
    }
    return read_plain_command();
  }

  // «[[ … ]]» on one line, without groups, whose operands of «-eq» and the
  // like are numbers and whose names of «-v» and «-R» hold no subscript but
  // a number: bash evaluates those as arithmetic. Handed to the globs whole.
  // An escaped line end in it would make its words other than they stand.
  bool read_conditional() {
    const std::size_t start = pos_;
    advance(2);
    std::vector<std::string_view> words;
    for (;;) {
      skip_blanks();
      const char c = peek();
      if (at_end() || c == '(' || c == ')' || c == '\n' || c == ';') return false;
      if ((c == '&' && peek(1) == '&') || (c == '|' && peek(1) == '|')) {
        words.push_back(text_.substr(pos_, 2));
        advance(2);
        continue;
      }
      if ((c == '<' || c == '>') && peek(1) != '(') {
        words.push_back(text_.substr(pos_, 1));
        advance();
        continue;
      }
      if (c == '&' || c == '|') return false;
      ReadWord word;
      if (!read_word(word)) return false;
      if (word.raw == "]]") break;
      words.push_back(word.raw);
    }
    const auto text = text_.substr(start, pos_ - start);
    if (text.find("\\\n") != std::string_view::npos) return false;
    if (!conditional_operands_are_plain(words)) return false;
    commands_.emplace_back(text);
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
    advance(2);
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
    opened_.clear();
    for (;;) {
      skip_blanks();
      if (!redirection_here()) return true;
      if (!read_redirection()) return false;
    }
  }

  // An optional descriptor number, then «<» or «>», or «&>»; «<(» and «>(»
  // are process substitutions, not redirections.
  bool redirection_here() const {
    std::size_t at = joined(pos_);
    const std::size_t first = at;
    while (char_at(at) >= '0' && char_at(at) <= '9') at = next_at(at);
    const char c = char_at(at);
    if (c == '&' && at == first) return char_at(next_at(at)) == '>';
    if (c != '<' && c != '>') return false;
    return char_at(next_at(at)) != '(';
  }

  bool read_redirection() {
    // Dash takes a descriptor of one digit only: «10>x» is the word «10»
    // and «>x».
    int descriptor = -1;
    for (std::size_t digits = 0; peek() >= '0' && peek() <= '9'; ++digits) {
      if (digits > 0 && !bash_only()) return false;
      descriptor = std::min((descriptor < 0 ? 0 : descriptor * 10) + (peek() - '0'), 1000);
      advance();
    }
    if (peek() == '<' && peek(1) == '<' && peek(2) != '<') return read_here_document_operator();
    const bool duplicates = (peek() == '<' || peek() == '>') && peek(1) == '&';
    if (peek() == '&') {
      // «&>» and «&>>»: to dash, «&» ends the command.
      if (!bash_only()) return false;
      advance(peek(2) == '>' ? 3 : 2);
    } else if (peek() == '<') {
      // «<<<» is bash's.
      if (peek(1) == '<' && !bash_only()) return false;
      advance(peek(1) == '<' ? 3 : (peek(1) == '&' || peek(1) == '>') ? 2 : 1);
    } else {
      advance((peek(1) == '>' || peek(1) == '|' || peek(1) == '&') ? 2 : 1);
    }
    skip_blanks();
    if (at_end() || is_metacharacter(peek())) return false;
    ReadWord target;
    if (!read_word(target)) return false;
    if (!duplicates) {
      if (descriptor > 2) opened_.insert(descriptor);
      return true;
    }
    // A number bash computes («<&$((10))», «<&1$#», «>&$(…)») may name any
    // descriptor, the one the session's shell reads its commands from too.
    if (target.expands) return false;
    if (copies_unopened_descriptor(target.raw)) return false;
    // Dash duplicates or closes a descriptor of one digit, nothing else
    // («>&file» writes the file to bash).
    if (!bash_only() && target.raw != "-" &&
        !(target.raw.size() == 1 && target.raw[0] >= '0' && target.raw[0] <= '9')) {
      return false;
    }
    // «n<&m-» moves a descriptor; moving the one the shell reads its
    // commands from leaves the session unable to read the next one.
    if (target.raw != "-" && target.raw.ends_with('-')) return false;
    // «3>&1» opens 3 as a copy of what this command may copy: a later «2>&3»
    // of the same command copies that («3>&1 1>&2 2>&3» swaps its outputs).
    // «3>&-» closes it again.
    if (descriptor > 2) {
      if (target.raw == "-") {
        opened_.erase(descriptor);
      } else {
        opened_.insert(descriptor);
      }
    }
    return true;
  }

  // A copy of a descriptor above 2 that this command did not open: one the
  // session's shell holds (bash keeps the input it reads commands from on
  // such a descriptor while a redirection of a group is in force), whatever
  // the direction of the operator («0>&10» reads it too).
  bool copies_unopened_descriptor(std::string_view target) const {
    const auto words = bash_words(target);
    if (words.size() != 1 || words.front().empty()) return false;
    const auto& text = words.front();
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const auto digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    if (digits.size() <= 1 && (digits.empty() || digits[0] <= '2')) return false;
    const int number = digits.size() > 4 ? 10000 : std::stoi(digits);
    return !opened_.contains(number);
  }

  // «<<» or «<<-» and the delimiter word, plain or quoted; its body follows
  // the next line feed of this level.
  bool read_here_document_operator() {
    advance(2);
    const bool strip_tabs = peek() == '-';
    if (strip_tabs) advance();
    skip_blanks();
    const std::size_t start = pos_;
    // The delimiter is read as written: an escaped line end in it is outside.
    while (pos_ < text_.size() && !is_metacharacter(text_[pos_])) {
      const char c = text_[pos_];
      const char next = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
      // The delimiter is never expanded, but a «$» or a backtick in it makes
      // bash's reading of it too subtle to follow.
      if (c == '$' || c == '`' || c == '!' || (c == '#' && pos_ == start)) return false;
      if (c == '\\') {
        if (next == '\0' || next == '\n') return false;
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
    opened_.clear();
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
    // A builtin of bash's that dash lacks runs a program of that name there.
    if (!words.empty() && !bash_only() && names_bash_only_builtin(words.front().raw)) return false;
    const auto text = text_.substr(start, end - start);
    if (text.empty()) return false;
    commands_.emplace_back(text);
    return read_nested_shells(text);
  }

  // The command strings of nested shells, each read whole in turn by the
  // grammar of its shell.
  bool read_nested_shells(std::string_view text) {
    const auto shells = nested_shell_bodies(policy::read_simple_command(text));
    if (shells.unreadable) return false;
    for (const auto& body : shells.bodies) {
      Reader reader(body.text, body.grammar, static_cast<std::uint8_t>(depth_ + 1), commands_);
      if (!reader.read_text()) return false;
    }
    return true;
  }

  // One word, up to the next unquoted metacharacter.
  bool read_word(ReadWord& word) {
    settle();
    const std::size_t start = pos_;
    if (peek() == '#') return false;  // a comment, or not, by a shell option
    while (!at_end()) {
      const char c = peek();
      if ((c == '<' || c == '>') && peek(1) == '(') {
        if (pos_ != start) break;
        if (!bash_only()) return false;
        advance(2);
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

  // A backslash and the character it escapes, as written.
  bool read_escape() {
    settle();
    if (pos_ + 1 >= text_.size() || text_[pos_ + 1] == '\n') return false;
    pos_ += 2;
    return true;
  }

  bool read_word_part(ReadWord& word) {
    const char c = peek();
    switch (c) {
      case '\\':
        return read_escape();
      case '\'':
        settle();
        return read_single_quoted(pos_ + 1, /*ansi=*/false);
      case '"':
        advance();
        return read_double_quoted('"', &word);
      case '$':
        return read_dollar(/*in_double_quotes=*/false, &word);
      case '`':
        word.expands = true;
        return read_backtick(/*in_double_quotes=*/false);
      default:
        if (!is_plain_word_character(c)) return false;
        advance();
        return true;
    }
  }

  // Double-quoted text after its opening quote, through `closing`; or, with
  // no closing character, a here-document body to the end of the text.
  bool read_double_quoted(std::optional<char> closing, ReadWord* word = nullptr) {
    while (!at_end()) {
      const char c = peek();
      if (closing && c == *closing) {
        advance();
        return true;
      }
      // A line of the text ends inside the quotes while here-documents wait.
      if (c == '\n' && !here_documents_.empty()) return false;
      if (c == '\\') {
        if (!read_escape()) return false;
      } else if (c == '$') {
        if (!read_dollar(/*in_double_quotes=*/true, word)) return false;
      } else if (c == '`') {
        if (word) word->expands = true;
        if (!read_backtick(/*in_double_quotes=*/closing.has_value())) return false;
      } else {
        advance();
      }
    }
    return !closing;
  }

  bool read_dollar(bool in_double_quotes, ReadWord* word) {
    const char next = peek(1);
    if (next == '?' || next == '#' || next == '$' || next == '!' || next == '-') {
      if (word) word->expands = true;
      advance(2);
      return true;
    }
    // Dash has neither «$'…'» nor «$"…"»: a «$», then a quoted string.
    if ((next == '\'' || next == '"') && !in_double_quotes && !bash_only()) return false;
    if (next == '\'' && !in_double_quotes) {
      advance();
      settle();
      return read_single_quoted(pos_ + 1, /*ansi=*/true);
    }
    if (next == '"' && !in_double_quotes) {
      advance(2);
      return read_double_quoted('"', word);
    }
    if (word && (next == '(' || next == '[')) word->expands = true;
    if (next == '(' && peek(2) == '(') return read_arithmetic("))");
    if (next == '[') return bash_only() && read_arithmetic("]");
    if (next == '(') {
      advance(2);
      return read_substitution_body();
    }
    // A «$» that starts nothing is a «$».
    if (next == '\0' || is_blank(next) || next == '\n' ||
        std::string_view("/%.,:=+^~]}\\").find(next) != std::string_view::npos ||
        (in_double_quotes ? next == '"' : is_metacharacter(next))) {
      advance();
      return true;
    }
    // A variable, «${…}», a positional parameter, «$@», «$*», «$_».
    return false;
  }

  // Single-quoted text from `start` through its closing quote, read as
  // written (an escaped line end in it is text); a line feed in it only where
  // no here-document waits for its line to end.
  bool read_single_quoted(std::size_t start, bool ansi) {
    for (pos_ = start; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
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
    advance(closing.size() == 2 ? 3 : 2);
    if (!deeper()) return false;
    int parentheses = 0;
    bool in_number = false;
    while (!at_end()) {
      const char c = peek();
      if (c == closing.front() && parentheses == 0) {
        if (closing.size() == 2 && peek(1) != closing[1]) return false;
        advance(closing.size());
        return leave();
      }
      if (c == '$' && (peek(1) == '[' || (peek(1) == '(' && peek(2) == '('))) {
        if (peek(1) == '[' && !bash_only()) return false;
        if (!read_arithmetic(peek(1) == '[' ? "]" : "))")) return false;
        in_number = false;
        continue;
      }
      if (!arithmetic_character(c, in_number, parentheses)) return false;
      advance();
    }
    return false;
  }

  // One character of arithmetic. Letters, «_», «@» and «#» only go on a
  // number («0x1f», «16#ff», «2#1_0»), never start a name. Dash reads hex
  // and octal numbers only, and neither «**» nor «,».
  bool arithmetic_character(char c, bool& in_number, int& parentheses) const {
    if (c >= '0' && c <= '9') {
      in_number = true;
      return true;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return in_number;
    if (c == '_' || c == '@' || c == '#') return in_number && bash_only();
    in_number = false;
    if (c == '(') {
      ++parentheses;
      return true;
    }
    if (c == ')') return --parentheses >= 0;
    if (!bash_only() && (c == ',' || (c == '*' && peek(1) == '*'))) return false;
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
    settle();
    const std::size_t open = pos_;
    for (++pos_; pos_ < text_.size(); ++pos_) {
      if (text_[pos_] == '\\') {
        ++pos_;
      } else if (text_[pos_] == '`') {
        break;
      }
    }
    if (pos_ >= text_.size()) return false;
    const auto body = text_.substr(open + 1, pos_ - open - 1);
    ++pos_;
    if (!here_documents_.empty() && body.find('\n') != std::string_view::npos) return false;
    const auto unescaped = unescaped_backtick_body(body, in_double_quotes);
    return inner(unescaped, static_cast<std::uint8_t>(depth_ + level_ + 1)).read_text();
  }

  std::string_view text_;
  ShellGrammar grammar_;
  std::uint8_t depth_;
  std::vector<std::string>& commands_;
  std::size_t pos_ = 0;
  // Groups, compound commands and substitutions open within this text.
  int level_ = 0;
  // Here-documents announced on the current line, and the level they stand at.
  std::vector<HereDocument> here_documents_;
  int here_document_level_ = 0;
  // Descriptors above 2 the command being read opened with a file so far.
  std::set<int> opened_;
};

}  // namespace grammar_reading

GrammarReading read_grammar(std::string_view command, ShellGrammar grammar) {
  GrammarReading out;
  grammar_reading::Reader reader(command, grammar, 0, out.commands);
  if (!reader.read_text()) {
    out.outside = true;
    out.commands.clear();
  }
  return out;
}

}  // namespace kavo::policy
