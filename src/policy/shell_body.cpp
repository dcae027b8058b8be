#include "policy/shell_body.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "policy/wrappers.hpp"

namespace kavo::policy {
namespace {

bool names_a_shell(const CommandWord& word) {
  return !word.unsure && is_known_shell(command_name(word));
}

bool starts_parameter(char c) {
  return c == '_' || c == '{' || c == '(' || c == '[' || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("$?!#-@*").find(c) != std::string_view::npos;
}

// True when the outer shell expands the word as written (`raw`) into some
// other text or other words: a «$» expansion or a backtick outside single
// quotes, or an unquoted glob or brace. (A tilde gives a path, never an
// option.)
bool outer_shell_expands(std::string_view raw) {
  bool in_double = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    const char next = i + 1 < raw.size() ? raw[i + 1] : '\0';
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      in_double = !in_double;
    } else if (c == '`') {
      return true;
    } else if (c == '$' && next == '\'' && !in_double) {
      // An ANSI-C string: escapes up to its closing quote.
      for (i += 2; i < raw.size() && raw[i] != '\''; ++i) {
        if (raw[i] == '\\') ++i;
      }
    } else if (c == '$' && starts_parameter(next)) {
      return true;
    } else if (in_double) {
      continue;
    } else if (c == '\'') {
      i = std::min(raw.find('\'', i + 1), raw.size());
    } else if (std::string_view("*?[{").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Reads the shell's arguments from `k` (just past its name). Sets `body` to
// the command string when «-c» is among the options, and `reads_input` when
// the shell reads its commands from its standard input (no «-c» and no
// script, or «-s»); false when an option word may expand into another.
bool read_shell_arguments(const std::vector<CommandWord>& words, std::size_t k,
                          const CommandWord*& body, bool& reads_input) {
  bool command_string = false;
  bool from_input = false;
  for (; k < words.size(); ++k) {
    const auto& word = words[k];
    if (outer_shell_expands(word.raw)) return false;
    const std::string_view text = word.text;
    if (text == "--" || text == "-") {
      ++k;
      break;
    }
    if (text == "--rcfile" || text == "--init-file") {
      ++k;
      continue;
    }
    if (text.starts_with("--")) continue;
    if (text.size() < 2 || (text.front() != '-' && text.front() != '+')) break;
    for (const char letter : text.substr(1)) {
      if (letter == 'c') command_string = true;
      if (letter == 's') from_input = true;
      if (letter == 'o' || letter == 'O') ++k;  // the option's name follows
    }
  }
  reads_input = !command_string && (from_input || k >= words.size());
  if (!command_string || k >= words.size()) return true;
  body = &words[k];
  return !outer_shell_expands(body->raw) && !body->raw.starts_with('~');
}

// Where the program a command runs stands: past the wrappers with their
// options and operands («env -u X sh», «timeout -s KILL 60 sh»), not among
// the arguments of another program («echo sh»). A wrapper whose options
// cannot be told may run any word after them.
struct ProgramPlace {
  std::size_t index = 0;
  bool unclear = false;

  explicit ProgramPlace(const std::vector<CommandWord>& words) {
    std::vector<std::string_view> texts;
    texts.reserve(words.size());
    for (const auto& word : words) texts.emplace_back(word.text);
    const auto skip = skip_wrappers(texts);
    index = skip.program;
    unclear = skip.unclear;
  }

  bool runs(std::size_t k) const { return k == index || (unclear && index <= k); }
};

// An applet's name after busybox: whatever it names, a shell of busybox's.
bool is_applet(const std::vector<CommandWord>& words, std::size_t k) {
  return k > 0 && !words[k - 1].unsure && runs_shell_applets(command_name(words[k - 1])) &&
         !words[k].unsure;
}

}  // namespace

NestedShellBodies nested_shell_bodies(const SimpleCommand& command) {
  NestedShellBodies out;
  const auto& words = command.words;
  std::optional<ProgramPlace> program;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const bool applet = is_applet(words, k);
    if (!applet && !names_a_shell(words[k])) continue;
    const CommandWord* body = nullptr;
    bool reads_input = false;
    if (!read_shell_arguments(words, k + 1, body, reads_input)) {
      out.unreadable = true;
    } else if (reads_input && (!applet || names_a_shell(words[k])) &&
               (program ? *program : program.emplace(words)).runs(k)) {
      // It would read the commands that follow on the session's own input,
      // which the policy judges for the session's shell, not for this one.
      out.unreadable = true;
    } else if (body != nullptr) {
      // Bash ends a command string at a NUL byte; the text read here would not.
      if (body->text.find('\0') != std::string::npos) {
        out.unreadable = true;
      } else if (!body->text.empty()) {
        const auto grammar = applet ? ShellGrammar::None : shell_grammar(command_name(words[k]));
        out.bodies.push_back({body->text, grammar});
      }
    }
  }
  return out;
}

}  // namespace kavo::policy
