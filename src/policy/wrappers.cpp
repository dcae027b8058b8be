#include "policy/wrappers.hpp"

#include <algorithm>
#include <array>

#include "policy/ascii.hpp"
#include "policy/last_component.hpp"
#include "policy/name_list.hpp"

namespace kavo::policy {
namespace {

// How a wrapper tells a setting of the environment from the program it runs.
// env takes every word holding «=» («a-b=1», «=x»), also after «--»; sudo
// every word with «=» past its first character, and none after «--». Neither
// asks for the shell's «NAME=» form.
enum class Settings { None, AnyEquals, EqualsAfterFirst };

// How one wrapper reads its arguments. Each stops at its first word that is
// not an option (they all parse options that way), or after «--». Letters
// and long names not listed here, and those listed as `unclear`, make the
// reading unclear.
struct Wrapper {
  std::string_view name = {};
  std::string_view short_flags = {};  // letters that take no argument
  std::string_view short_arguments =
      {};  // letters whose argument follows, glued or as the next word
  std::string_view short_optional = {};  // letters whose argument can only be glued («xargs -i{}»)
  std::string_view long_flags = {};      // names apart by spaces; may carry «=value» too
  std::string_view long_arguments = {};  // «--name=value» or «--name value»
  // Operands read before the program: timeout's duration, flock's lock file,
  // taskset's mask.
  int operands = 0;
  // chrt's priority: one more operand when it is a number.
  bool numeric_operand = false;
  // env and sudo take settings of the environment before the program, each
  // told as that program tells them.
  Settings settings = Settings::None;
  // nice's «-N» adjustment, env's lone «-».
  bool dash_number = false;
  bool lone_dash = false;
  bool more_arguments = false;
  // Runs the applet its first argument names, a shell among them.
  bool runs_applets = false;
  // xargs's «-I R», «-i[R]» and «--replace[=R]» (R «{}» when not given): its
  // input takes the place of R in the words after.
  bool replaces = false;
};

// The list. Options that make the wrapper run no program, or run a text
// through a shell, are left out on purpose: they read as unclear.
constexpr std::array<Wrapper, 16> kWrappers = {{
    {.name = "env",
     .short_flags = "i0v",
     .short_arguments = "uC",
     .long_flags = "--ignore-environment --null --debug --block-signal --default-signal "
                   "--ignore-signal --list-signal-handling",
     .long_arguments = "--unset --chdir",
     .settings = Settings::AnyEquals,
     .lone_dash = true},
    {.name = "sudo",
     .short_flags = "AbBEHknNPS",
     .short_arguments = "aCcDgpRrTtUu",
     .long_flags = "--askpass --background --bell --preserve-env --set-home --reset-timestamp "
                   "--non-interactive --no-update --preserve-groups --stdin",
     .long_arguments = "--auth-type --close-from --login-class --chdir --group --prompt --chroot "
                       "--role --command-timeout --type --other-user --user --host",
     .settings = Settings::EqualsAfterFirst},
    {.name = "doas", .short_flags = "n", .short_arguments = "u"},
    {.name = "nohup"},
    {.name = "nice", .short_arguments = "n", .long_arguments = "--adjustment", .dash_number = true},
    {.name = "setsid", .short_flags = "cfw", .long_flags = "--ctty --fork --wait"},
    {.name = "stdbuf", .short_arguments = "ioe", .long_arguments = "--input --output --error"},
    {.name = "timeout",
     .short_flags = "vpf",
     .short_arguments = "ks",
     .long_flags = "--verbose --preserve-status --foreground",
     .long_arguments = "--kill-after --signal",
     .operands = 1},
    {.name = "ionice",
     .short_flags = "t",
     .short_arguments = "cn",
     .long_flags = "--ignore",
     .long_arguments = "--class --classdata"},
    {.name = "xargs",
     .short_flags = "0oprtx",
     .short_arguments = "adEILnPs",
     .short_optional = "eil",
     .long_flags = "--null --open-tty --interactive --no-run-if-empty --verbose --exit --replace "
                   "--eof --max-lines",
     .long_arguments =
         "--arg-file --delimiter --max-args --max-procs --max-chars --process-slot-var",
     .more_arguments = true,
     .replaces = true},
    {.name = "flock",
     .short_flags = "sxeunoF",
     .short_arguments = "wE",
     .long_flags = "--shared --exclusive --unlock --nonblock --nb --close --no-fork --verbose",
     .long_arguments = "--wait --timeout --conflict-exit-code",
     .operands = 1},
    {.name = "chrt",
     .short_flags = "abdefioRrv",
     .short_arguments = "TPD",
     .long_flags = "--all-tasks --batch --deadline --ext --fifo --idle --other --reset-on-fork "
                   "--rr --verbose",
     .long_arguments = "--sched-runtime --sched-period --sched-deadline",
     .numeric_operand = true},
    {.name = "taskset", .short_flags = "ac", .long_flags = "--all-tasks --cpu-list", .operands = 1},
    // GNU time, also where bash hands it the words after its «time» keyword.
    {.name = "time",
     .short_flags = "apqvVh",
     .short_arguments = "fo",
     .long_flags = "--append --portability --quiet --verbose --version --help",
     .long_arguments = "--format --output"},
    {.name = "busybox", .runs_applets = true},
    {.name = "chroot",
     .long_flags = "--skip-chdir",
     .long_arguments = "--userspec --groups",
     .operands = 1},
}};

const Wrapper* find_wrapper(std::string_view word) {
  const auto name = last_component(word);
  for (const auto& wrapper : kWrappers) {
    if (equals_ignoring_ascii_case(name, wrapper.name)) return &wrapper;
  }
  return nullptr;
}

bool is_number(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_setting(Settings settings, std::string_view word, bool after_end_of_options) {
  const auto eq = word.find('=');
  switch (settings) {
    case Settings::AnyEquals:
      return eq != std::string_view::npos;
    case Settings::EqualsAfterFirst:
      return !after_end_of_options && eq != std::string_view::npos && eq > 0;
    case Settings::None:
      break;
  }
  return false;
}

// Reads one wrapper's arguments from `k` (past its name) into `out`; answers
// the index of the word it runs.
std::size_t skip_one(const Wrapper& wrapper, std::span<const std::string_view> words, std::size_t k,
                     WrapperSkip& out) {
  const auto n = words.size();
  bool end_of_options = false;
  // Options.
  while (k < n) {
    const auto word = words[k];
    if (word == "--") {
      ++k;
      end_of_options = true;
      break;
    }
    if (word == "-" && wrapper.lone_dash) {
      ++k;
      continue;
    }
    if (word.size() < 2 || word.front() != '-') break;
    if (wrapper.dash_number && is_number(word.substr(1))) {
      ++k;
      continue;
    }
    if (word.starts_with("--")) {
      const auto eq = word.find('=');
      const auto name = word.substr(0, eq);
      if (is_listed_name(wrapper.long_flags, name)) {
        if (wrapper.replaces && name == "--replace") {
          out.replace = eq == std::string_view::npos ? "{}" : word.substr(eq + 1);
        }
        ++k;
      } else if (is_listed_name(wrapper.long_arguments, name)) {
        k += eq == std::string_view::npos ? 2 : 1;
      } else {
        // Read on as a flag: the guess names the program the block and deny
        // rules try, while the reading stays unclear and asks.
        out.unclear = true;
        ++k;
      }
      continue;
    }
    ++k;
    for (std::size_t i = 1; i < word.size(); ++i) {
      const char letter = word[i];
      if (wrapper.short_flags.find(letter) != std::string_view::npos) continue;
      const bool glued = i + 1 < word.size();
      if (wrapper.short_optional.find(letter) != std::string_view::npos) {
        if (wrapper.replaces && letter == 'i') out.replace = glued ? word.substr(i + 1) : "{}";
        break;
      }
      if (wrapper.short_arguments.find(letter) != std::string_view::npos) {
        if (wrapper.replaces && letter == 'I' && (glued || k < n)) {
          out.replace = glued ? word.substr(i + 1) : words[k];
        }
        if (!glued) ++k;  // the argument is the next word
        break;
      }
      out.unclear = true;
      break;
    }
  }
  if (k > n) {
    // An option's argument is missing: the wrapper fails and runs nothing.
    return n;
  }
  for (; k < n && is_setting(wrapper.settings, words[k], end_of_options); ++k) {
    out.settings = std::max(out.settings, setting_reach(words[k].substr(0, words[k].find('='))));
  }
  for (int i = 0; i < wrapper.operands && k < n; ++i) ++k;
  if (wrapper.numeric_operand && k < n && is_number(words[k])) ++k;
  // No program is named like an option: an option after the operands is one
  // the wrapper reads in a mode of its own («flock FILE -c TEXT»).
  if (k < n && words[k].size() > 1 && words[k].front() == '-') out.unclear = true;
  return k;
}

}  // namespace

bool is_wrapper(std::string_view word) {
  return find_wrapper(word) != nullptr;
}

bool runs_applets(std::string_view word) {
  const auto* wrapper = find_wrapper(word);
  return wrapper != nullptr && wrapper->runs_applets;
}

WrapperSkip skip_wrappers(std::span<const std::string_view> words, std::size_t first) {
  WrapperSkip out;
  std::size_t k = first;
  // The first word xargs's input may stand in.
  std::size_t replaced_from = words.size();
  const Wrapper* last = nullptr;
  while (k < words.size()) {
    const auto* wrapper = find_wrapper(words[k]);
    if (wrapper == nullptr) break;
    out.more_arguments = out.more_arguments || wrapper->more_arguments;
    k = skip_one(*wrapper, words, k + 1, out);
    if (wrapper->replaces && !out.replace.empty()) replaced_from = std::min(replaced_from, k);
    last = wrapper;
  }
  out.program = std::min(k, words.size());
  // xargs puts its input after the words it was given: a wrapper after it
  // left with no program («xargs env», «xargs env -u») runs one named there.
  if (out.more_arguments && out.program == words.size() && last != nullptr &&
      !last->more_arguments) {
    out.unclear = true;
  }
  // Input in place of a wrapper's word, a setting's name or the program's name
  // («xargs -I{} env {} sh», «xargs -I{} {} x») names what runs.
  for (std::size_t i = replaced_from; i < words.size() && i <= out.program; ++i) {
    if (words[i].substr(0, words[i].find('=')).find(out.replace) != std::string_view::npos) {
      out.unclear = true;
    }
  }
  // Bash reads these at every start, and any program may be a bash script.
  if (out.settings == SettingReach::AnyProgram) out.unclear = true;
  return out;
}

}  // namespace kavo::policy
