#include "policy/shell_body.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "policy/descriptor_path.hpp"
#include "policy/name_list.hpp"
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

// The options a shell takes before its command string or script, as that
// shell spells them. Bash (and rbash) read their long options first, with
// two dashes or one («--rcfile FILE», «-rcfile FILE», «-login»), then
// letters; dash (sh) has letters only. A shell whose grammar is not read
// has none listed here: any option word makes its command ask.
struct ShellOptions {
  std::string_view letters;         // «c» gives a command string, «s» stdin,
                                    // «o» and «O» take the next word
  std::string_view long_flags;      // names apart by spaces
  std::string_view long_arguments;  // names whose value is the next word
};

constexpr ShellOptions kBashOptions = {
    .letters = "abcefhiklmnprstuvxBCDEHPToO",
    .long_flags =
        "debug debugger dump-po-strings dump-strings help login noediting noprofile "
        "norc posix pretty-print restricted verbose version",
    .long_arguments = "init-file rcfile"};
constexpr ShellOptions kDashOptions = {
    .letters = "abcefilmnpsuvxCEIVo", .long_flags = {}, .long_arguments = {}};
constexpr ShellOptions kNoOptions = {};

const ShellOptions& options_of(ShellGrammar grammar) {
  switch (grammar) {
    case ShellGrammar::Bash:
      return kBashOptions;
    case ShellGrammar::Shared:
      return kDashOptions;
    case ShellGrammar::None:
      break;
  }
  return kNoOptions;
}

// What a shell's arguments make it run.
struct ShellArguments {
  const CommandWord* body = nullptr;    // the command string («-c»)
  const CommandWord* script = nullptr;  // the script operand, without «-c» or «-s»
  bool reads_input = false;             // no command string and no script, or «-s»
  // An option word the shell's own table does not list: what the shell makes
  // of it («csh --command», «zsh -Oc», «rc -c'…'») is not read here.
  bool unknown_option = false;
  // An option word or the command string may expand into other text.
  bool expands = false;
};

// Bash's long options, which it reads before any letter: the index of the
// first word past them. One it does not know ends them when it has one dash
// (letters follow) and is unknown with two.
std::size_t read_long_options(const std::vector<CommandWord>& words, std::size_t k,
                              const ShellOptions& options, ShellArguments& out) {
  if (options.long_flags.empty()) return k;
  for (; k < words.size(); ++k) {
    std::string_view text = words[k].text;
    if (outer_shell_expands(words[k].raw) || text.size() < 2 || text.front() != '-') return k;
    const bool two_dashes = text[1] == '-';
    if (two_dashes && text.size() == 2) return k;  // «--» ends the options
    const auto name = text.substr(two_dashes ? 2 : 1);
    if (is_listed_name(options.long_arguments, name)) {
      ++k;
    } else if (!is_listed_name(options.long_flags, name)) {
      if (two_dashes) out.unknown_option = true;
      return k;
    }
  }
  return k;
}

// Reads the shell's arguments from `k` (just past its name) with its own
// options. Letters it does not list still read as bash's (a «c» gives a
// command string, «o» and «O» take the next word), so that a command string
// found anywhere is read in turn.
ShellArguments read_shell_arguments(const std::vector<CommandWord>& words, std::size_t k,
                                    const ShellOptions& options) {
  ShellArguments out;
  bool command_string = false;
  bool from_input = false;
  for (k = read_long_options(words, k, options, out); k < words.size(); ++k) {
    const auto& word = words[k];
    if (outer_shell_expands(word.raw)) {
      out.expands = true;
      return out;
    }
    const std::string_view text = word.text;
    if (text == "--" || text == "-") {
      ++k;
      break;
    }
    if (text.size() < 2 || (text.front() != '-' && text.front() != '+')) break;
    if (text.starts_with("--")) {
      out.unknown_option = true;
      if (text == "--rcfile" || text == "--init-file") ++k;
      continue;
    }
    for (const char letter : text.substr(1)) {
      if (options.letters.find(letter) == std::string_view::npos) out.unknown_option = true;
      if (letter == 'c') command_string = true;
      if (letter == 's') from_input = true;
      if (letter == 'o' || letter == 'O') ++k;  // the option's name follows
    }
  }
  out.reads_input = !command_string && (from_input || k >= words.size());
  if (k >= words.size()) return out;
  if (!command_string) {
    if (!from_input) out.script = &words[k];
    return out;
  }
  out.body = &words[k];
  out.expands = outer_shell_expands(out.body->raw) || out.body->raw.starts_with('~');
  return out;
}

// A script operand that is no file of its own: a process substitution
// («<(…)»), which runs the text another command prints, or a path to a
// descriptor, which may be the session's input.
bool is_not_a_file(const CommandWord& script) {
  return script.unsure || names_descriptor_path(script.text);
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
  return k > 0 && !words[k - 1].unsure && runs_applets(command_name(words[k - 1])) &&
         !words[k].unsure;
}

}  // namespace

NestedShellBodies nested_shell_bodies(const SimpleCommand& command) {
  NestedShellBodies out;
  const auto& words = command.words;
  std::optional<ProgramPlace> program;
  const auto runs = [&](std::size_t k) {
    return (program ? *program : program.emplace(words)).runs(k);
  };
  for (std::size_t k = 0; k < words.size(); ++k) {
    const bool applet = is_applet(words, k);
    const bool shell = names_a_shell(words[k]);
    if (!applet && !shell) continue;
    const auto grammar = applet ? ShellGrammar::None : shell_grammar(command_name(words[k]));
    const auto arguments = read_shell_arguments(words, k + 1, options_of(grammar));
    // Where a shell is the program that runs, anything in its arguments the
    // reading cannot follow asks: an option of its own the table does not
    // list, a script that is no file, or reading the session's own input,
    // whose later commands the policy judges for the session's shell.
    const bool strict = shell && runs(k);
    if (arguments.expands) {
      out.unreadable = true;
      continue;
    }
    if (strict && (arguments.unknown_option || arguments.reads_input ||
                   (arguments.script != nullptr && is_not_a_file(*arguments.script)))) {
      out.unreadable = true;
    }
    // A command string found is judged in turn all the same, so that the deny
    // rules and blocks still see what it names.
    if (arguments.body == nullptr) continue;
    // Bash ends a command string at a NUL byte; the text read here would not.
    if (arguments.body->text.find('\0') != std::string::npos) {
      out.unreadable = true;
    } else if (!arguments.body->text.empty()) {
      out.bodies.push_back({arguments.body->text, grammar});
    }
  }
  return out;
}

}  // namespace kavo::policy
