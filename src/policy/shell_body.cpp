#include "policy/shell_body.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "policy/descriptor_path.hpp"
#include "policy/name_list.hpp"
#include "policy/shell_settings.hpp"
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
  std::string_view letters = {};         // «c» gives a command string, «s» stdin,
                                         // «i» makes it interactive, «o» and «O»
                                         // take the next word
  std::string_view long_flags = {};      // names apart by spaces
  std::string_view long_arguments = {};  // names whose value is the next word: a file it sources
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

// A word a shell takes as a file to read commands from that is no file of
// its own: a process substitution («<(…)»), which runs the text another
// command prints, or a name that may reach a descriptor («/dev/stdout»,
// «stdin» or «0» after a «cd»), which may hold the session's input or text
// another command wrote there.
bool is_not_a_file(const CommandWord& word) {
  return word.unsure || may_name_descriptor(word.text);
}

// What a shell's arguments make it run.
struct ShellArguments {
  const CommandWord* body = nullptr;    // the command string («-c»)
  const CommandWord* script = nullptr;  // the script operand, without «-c» or «-s»
  bool reads_input = false;             // no command string and no script, or «-s»
  // «-i» (dash's «-o interactive» too): it reads the settings of an
  // interactive shell.
  bool interactive = false;
  // An option word the shell's own table does not list: what the shell makes
  // of it («csh --command», «zsh -Oc», «rc -c'…'») is not read here.
  bool unknown_option = false;
  // A start-up file («--rcfile», «-init-file») that is no file.
  bool startup_not_a_file = false;
  // «-c» and no word after it: the command string comes from arguments the
  // command does not show (those xargs adds).
  bool body_unseen = false;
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
      if (k < words.size() && is_not_a_file(words[k])) out.startup_not_a_file = true;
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
// found anywhere is read in turn. Bash and dash skip a lone «+» wherever it
// stands among their options, and a lone «-» or «--» ends them: the next word
// is the script, or the command string after «-c». A shell whose options are
// not read here takes every word starting with «-» or «+» as it will, those
// three included.
ShellArguments read_shell_arguments(const std::vector<CommandWord>& words, std::size_t k,
                                    const ShellOptions& options) {
  ShellArguments out;
  const bool read_here = !options.letters.empty();
  bool command_string = false;
  bool from_input = false;
  for (k = read_long_options(words, k, options, out); k < words.size(); ++k) {
    const auto& word = words[k];
    if (outer_shell_expands(word.raw)) {
      out.expands = true;
      return out;
    }
    const std::string_view text = word.text;
    if (text.empty() || (text.front() != '-' && text.front() != '+')) break;
    if (!read_here) out.unknown_option = true;
    if (text == "+" || text == "-" || text == "--") {
      if (!read_here || text == "+") continue;
      ++k;
      break;
    }
    if (text.starts_with("--")) {
      out.unknown_option = true;
      if (text == "--rcfile" || text == "--init-file") ++k;
      continue;
    }
    for (const char letter : text.substr(1)) {
      if (options.letters.find(letter) == std::string_view::npos) out.unknown_option = true;
      if (letter == 'c') command_string = true;
      if (letter == 's') from_input = true;
      if (letter == 'i') out.interactive = true;
      if (letter != 'o' && letter != 'O') continue;
      // The option's name follows: one that may expand names any option
      // («-o "$(…)"»), and dash's «-o interactive» is its «-i».
      if (++k >= words.size()) continue;
      if (outer_shell_expands(words[k].raw)) out.unknown_option = true;
      if (letter == 'o' && words[k].text == "interactive") out.interactive = true;
    }
  }
  out.reads_input = !command_string && (from_input || k >= words.size());
  out.body_unseen = command_string && k >= words.size();
  if (k >= words.size()) return out;
  if (!command_string) {
    if (!from_input) out.script = &words[k];
    return out;
  }
  out.body = &words[k];
  out.expands = outer_shell_expands(out.body->raw) || out.body->raw.starts_with('~');
  return out;
}

// Where the program a command runs stands: past the wrappers with their
// options and operands («env -u X sh», «timeout -s KILL 60 sh»), not among
// the arguments of another program («echo sh»). A wrapper whose options
// cannot be told may run any word after them.
struct ProgramPlace {
  std::size_t index = 0;
  bool unclear = false;
  // The widest reach of the settings the wrappers pass (shell_settings.hpp).
  SettingReach settings = SettingReach::None;
  // What xargs puts its input in place of, if anything.
  std::string_view replace;

  explicit ProgramPlace(const std::vector<CommandWord>& words) {
    std::vector<std::string_view> texts;
    texts.reserve(words.size());
    for (const auto& word : words) texts.emplace_back(word.text);
    const auto skip = skip_wrappers(texts);
    index = skip.program;
    unclear = skip.unclear;
    settings = skip.settings;
    replace = skip.replace;
  }

  bool runs(std::size_t k) const { return k == index || (unclear && index <= k); }
};

// Whether a shell that runs reads, besides its command string, text the
// reading cannot follow: an option of its own the table does not list, its
// commands from the session's own input (whose later commands the policy
// judges for the session's shell) or from a script or start-up file that is
// no file, a script operand it may run as a command line, or a setting the
// wrappers pass that it reads as code.
bool reads_unseen_text(const CommandWord& shell, const ShellArguments& arguments,
                       const ProgramPlace& place) {
  const auto reach = place.settings;
  return arguments.unknown_option || arguments.reads_input || arguments.body_unseen ||
         arguments.startup_not_a_file ||
         (arguments.script != nullptr && (is_not_a_file(*arguments.script) ||
                                          runs_script_operand_as_commands(command_name(shell)))) ||
         reach >= SettingReach::Shell ||
         (reach == SettingReach::InteractiveShell && arguments.interactive);
}

// Whether xargs's input stands in for a part of the shell's option words or
// of its command string or script («xargs -I{} sh -c 'echo {}'»): text no
// rule has seen.
bool holds_replaced_text(const std::vector<CommandWord>& words, std::size_t k,
                         const ShellArguments& arguments, std::string_view replace) {
  if (replace.empty()) return false;
  const auto* last = arguments.body != nullptr ? arguments.body : arguments.script;
  for (++k; k < words.size(); ++k) {
    if (words[k].text.find(replace) != std::string::npos) return true;
    if (&words[k] == last) break;
  }
  return false;
}

// An applet's name after busybox: whatever it names, a shell of busybox's.
bool is_applet(const std::vector<CommandWord>& words, std::size_t k) {
  return k > 0 && !words[k - 1].unsure && runs_applets(command_name(words[k - 1])) &&
         !words[k].unsure;
}

}  // namespace

NestedShellBodies nested_shell_bodies(const SimpleCommand& command) {
  NestedShellBodies out;
  // «command -v bash» and «command -V sh» print what the name runs: no
  // shell starts, whatever follows.
  if (command.only_describes) return out;
  const auto& words = command.words;
  std::optional<ProgramPlace> program;
  const auto place = [&]() -> const ProgramPlace& {
    return program ? *program : program.emplace(words);
  };
  for (std::size_t k = 0; k < words.size(); ++k) {
    const bool applet = is_applet(words, k);
    const bool shell = names_a_shell(words[k]);
    if (!applet && !shell) continue;
    const auto grammar = applet ? ShellGrammar::None : shell_grammar(command_name(words[k]));
    const auto arguments = read_shell_arguments(words, k + 1, options_of(grammar));
    if (arguments.expands) {
      out.unreadable = true;
      continue;
    }
    // Where a shell is the program that runs, anything it reads that the
    // reading cannot follow asks.
    if (shell && place().runs(k) &&
        (reads_unseen_text(words[k], arguments, place()) ||
         holds_replaced_text(words, k, arguments, place().replace))) {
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
