#include "policy/shell_builtins.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace kavo::policy {
namespace {

bool is_listed(std::string_view word, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Builtins that run a text as commands: what runs is no segment.
constexpr std::array<std::string_view, 4> kRunText = {"eval", "source", ".", "fc"};

// Builtins that set shell variables, or change the shell's tables (aliases,
// the command hash, builtins, completions) or hooks (traps, options, key
// bindings): whatever they are given, a later command may run another program.
constexpr std::array<std::string_view, 22> kChangeShell = {
    "read", "mapfile", "readarray", "declare",  "typeset", "local",  "export", "readonly",
    "let",  "getopts", "unset",     "alias",    "unalias", "hash",   "enable", "trap",
    "set",  "shopt",   "bind",      "complete", "compgen", "compopt"};

// Forms of them that only print: the option alone.
constexpr std::array<std::string_view, 4> kPrintWithP = {"declare", "typeset", "export", "trap"};

// Builtins that do so only with one option letter: «printf -v NAME» sets
// NAME, «wait -p NAME» too, «jobs -x» runs a program.
struct OptionLetter {
  std::string_view program;
  char letter;
};
constexpr std::array<OptionLetter, 3> kByOption = {{{"printf", 'v'}, {"wait", 'p'}, {"jobs", 'x'}}};

// Operands of «[[ ... ]]» that bash evaluates as arithmetic on both sides.
constexpr std::array<std::string_view, 6> kArithmeticTests = {"-eq", "-ne", "-lt",
                                                              "-le", "-gt", "-ge"};
// Operators whose operand is a variable name.
constexpr std::array<std::string_view, 2> kNameTests = {"-v", "-R"};

const std::string& program_of(const SimpleCommand& command) {
  return command.words.front().text;
}

// The leading options (up to «--» or the first other word) hold `letter`, or
// one of them may expand into anything.
bool options_hold(const SimpleCommand& command, char letter) {
  for (std::size_t k = 1; k < command.words.size(); ++k) {
    const auto& word = command.words[k];
    if (word.unsure) return true;
    if (word.text == "--" || word.text.size() < 2 || word.text.front() != '-') return false;
    if (word.text.find(letter) != std::string::npos) return true;
  }
  return false;
}

bool only_prints(const SimpleCommand& command) {
  return is_listed(program_of(command), kPrintWithP) && command.words.size() == 2 &&
         !command.words[1].unsure && command.words[1].text == "-p";
}

bool is_test(const SimpleCommand& command) {
  const auto& program = program_of(command);
  return program == "test" || program == "[";
}

// «[[ ... ]]», or a piece of one cut at «&&» or «||».
bool is_conditional(const SimpleCommand& command) {
  return program_of(command) == "[[" || command.words.back().text == "]]";
}

// What bash evaluates of a name: nothing for a plain «NAME», the subscript of
// «NAME[...]», and anything else as a whole.
void add_name(std::string_view name, std::vector<std::string>& out) {
  if (is_shell_name(name)) return;
  const auto bracket = name.find('[');
  if (bracket != std::string_view::npos && name.back() == ']' &&
      is_shell_name(name.substr(0, bracket))) {
    out.emplace_back(name.substr(bracket + 1, name.size() - bracket - 2));
    return;
  }
  out.emplace_back(name);
}

}  // namespace

bool changes_the_shell(const SimpleCommand& command) {
  if (command.defines_function) return true;
  if (command.words.empty()) return false;
  if (command.words.front().unsure) return true;
  const auto& program = program_of(command);
  if (is_listed(program, kRunText)) return true;
  if (is_listed(program, kChangeShell)) return !only_prints(command);
  for (const auto& [name, letter] : kByOption) {
    if (program == name) return options_hold(command, letter);
  }
  // «test» reads its operators after expansion: a pattern may make one.
  if (is_test(command)) {
    return std::any_of(command.words.begin(), command.words.end(),
                       [](const CommandWord& word) { return word.unsure; });
  }
  return false;
}

std::vector<std::string> arithmetic_texts(const SimpleCommand& command) {
  std::vector<std::string> out;
  for (const auto& name : command.assigned_names) add_name(name, out);
  if (command.words.empty()) return out;
  const auto& words = command.words;
  if (changes_the_shell(command)) {
    for (std::size_t k = 1; k < words.size(); ++k) out.push_back(words[k].text);
    return out;
  }
  const bool conditional = is_conditional(command);
  if (!conditional && !is_test(command)) return out;
  for (std::size_t k = 1; k < words.size(); ++k) {
    if (is_listed(words[k - 1].text, kNameTests)) add_name(words[k].text, out);
    if (!conditional || !is_listed(words[k].text, kArithmeticTests)) continue;
    // The program itself is the left operand in a piece cut out of «[[».
    if (k > 1 || program_of(command) != "[[") out.push_back(words[k - 1].text);
    if (k + 1 < words.size()) out.push_back(words[k + 1].text);
  }
  return out;
}

}  // namespace kavo::policy
