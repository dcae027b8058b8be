#include "policy/shell_settings.hpp"

#include <array>

namespace kavo::policy {
namespace {

// How a row names its settings.
enum class Match { Exact, Prefix, Holding };

struct CodeSetting {
  std::string_view name;
  Match match;
  SettingReach reach;
  // The shells that read it, and where their manual pages say so.
  std::string_view read_by;
};

// Each installed shell's manual (bash, dash, zsh, ksh93, mksh, yash, busybox
// sh, posh, tcsh, bsd-csh, rc), read for what it takes from its environment
// as it starts. Names a shell only reads as a file name at a fixed place under
// them (HOME) stay plain settings. A name reaches a program only where it
// reaches a shell that may start there: bash runs any script, so what bash
// reads at every start reaches any program.
constexpr std::array<CodeSetting, 18> kCodeSettings = {{
    // bash(1) INVOCATION: a non-interactive bash expands it and sources the file.
    {"BASH_ENV", Match::Exact, SettingReach::AnyProgram, "bash(1) INVOCATION"},
    // bash(1) FUNCTIONS («export -f»): imported as function definitions.
    {"BASH_FUNC_", Match::Prefix, SettingReach::AnyProgram, "bash(1) FUNCTIONS"},
    {"%%", Match::Holding, SettingReach::AnyProgram, "bash(1) FUNCTIONS"},
    // bash(1) Shell Variables: options set before anything is read (xtrace
    // prints PS4, posix changes the grammar, extdebug runs traps).
    {"SHELLOPTS", Match::Exact, SettingReach::AnyProgram, "bash(1) Shell Variables"},
    {"BASHOPTS", Match::Exact, SettingReach::AnyProgram, "bash(1) Shell Variables"},
    // Expanded, command substitutions included, before each traced command.
    {"PS4", Match::Exact, SettingReach::AnyProgram,
     "bash(1) Shell Variables; ksh93(1) Shell Variables; mksh(1) Parameters"},
    // The grammar of posix mode: «time -v» runs /usr/bin/time there.
    {"POSIXLY_CORRECT", Match::Exact, SettingReach::Shell, "bash(1) Shell Variables"},
    // The folder of .zshenv, which every zsh sources.
    {"ZDOTDIR", Match::Exact, SettingReach::Shell, "zsh(1) STARTUP/SHUTDOWN FILES"},
    // Run as commands when a command is not found, and after each «cd».
    {"COMMAND_NOT_FOUND_HANDLER", Match::Exact, SettingReach::Shell, "yash(1) Variables"},
    {"YASH_AFTER_CD", Match::Exact, SettingReach::Shell, "yash(1) Variables"},
    // Imported as function definitions («fn_NAME={…}»).
    {"fn_", Match::Prefix, SettingReach::Shell, "rc(1) FUNCTIONS"},
    // An interactive shell expands it and sources the file.
    {"ENV", Match::Exact, SettingReach::InteractiveShell,
     "bash(1) INVOCATION; dash(1) Invocation; ksh93(1) Shell Variables; mksh(1) Parameters; "
     "yash(1) Initialization of yash"},
    // An interactive yash looks for its start-up file there.
    {"YASH_LOADPATH", Match::Exact, SettingReach::InteractiveShell,
     "yash(1) Initialization of yash"},
    // Prompts, expanded with command substitutions, and the prompt hook.
    {"PS0", Match::Exact, SettingReach::InteractiveShell, "bash(1) Shell Variables"},
    {"PS1", Match::Exact, SettingReach::InteractiveShell,
     "bash(1) Shell Variables; mksh(1) Parameters; yash(1) Prompts"},
    {"PS2", Match::Exact, SettingReach::InteractiveShell, "bash(1) Shell Variables"},
    {"PS3", Match::Exact, SettingReach::InteractiveShell, "bash(1) Shell Variables"},
    {"PROMPT_COMMAND", Match::Exact, SettingReach::InteractiveShell,
     "bash(1) Shell Variables; yash(1) Variables"},
}};

bool matches(const CodeSetting& setting, std::string_view name) {
  switch (setting.match) {
    case Match::Exact:
      return name == setting.name;
    case Match::Prefix:
      return name.starts_with(setting.name);
    case Match::Holding:
      return name.find(setting.name) != std::string_view::npos;
  }
  return false;
}

}  // namespace

SettingReach setting_reach(std::string_view name) {
  auto reach = SettingReach::None;
  for (const auto& setting : kCodeSettings) {
    if (matches(setting, name) && setting.reach > reach) reach = setting.reach;
  }
  return reach;
}

}  // namespace kavo::policy
