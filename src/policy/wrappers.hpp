// Programs that run another program their arguments name («timeout 5 rm x»,
// «sudo -u root rm x», «xargs rm»), and how each reads its own options, so
// that the rules judge the program that finally runs. This is the one list
// of them: the reading of a simple command, the form the deny rules see and
// the check for a shell reading the session's input all use it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "policy/shell_settings.hpp"

namespace kavo::policy {

// Whether `word` (a path is taken by its last component, ASCII case ignored)
// names a wrapper of the list.
[[nodiscard]] bool is_wrapper(std::string_view word);

// Whether `word` names a wrapper that runs the applet its first argument
// names («busybox ash -c …»): any applet may be a shell, and busybox's «sh»
// is not dash.
[[nodiscard]] bool runs_applets(std::string_view word);

struct WrapperSkip {
  // The word the wrappers run: the first that is neither a wrapper nor one
  // of their options, option arguments, settings («NAME=VALUE» for env and
  // sudo, as each tells them) or leading operands (timeout's duration, flock's lock file, ...).
  // Equal to the number of words when they run nothing.
  std::size_t program = 0;
  // A wrapper's option is not one of those listed for it, or puts it in a
  // mode where it runs no program or runs text («sudo -s», «env -S»,
  // «flock -c»): what runs cannot be told.
  bool unclear = false;
  // The program gets arguments the command does not show (xargs reads them).
  bool more_arguments = false;
  // The widest reach of the settings env and sudo pass (shell_settings.hpp).
  // One that bash reads at every start also makes the reading unclear: any
  // program may be a bash script.
  SettingReach settings = SettingReach::None;
  // The words xargs puts its input in place of («xargs -I{}»: «{}»), empty
  // when it appends its input. Input in place of a word before the program, or
  // of the program's name, makes the reading unclear.
  std::string_view replace = {};
};

// Reads the wrappers standing at `words[first]` and after, one after the
// other («sudo nice -n 5 rm»). Words are as bash passes them, quotes removed;
// a word that still holds quotes simply does not read as an option. Linear
// in the number of words read.
[[nodiscard]] WrapperSkip skip_wrappers(std::span<const std::string_view> words,
                                        std::size_t first = 0);

}  // namespace kavo::policy
