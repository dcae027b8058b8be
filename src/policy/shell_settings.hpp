// Settings of the environment that a shell reads as code, or as the name of
// a file of code, when it starts: what a wrapper such as «env» or «sudo»
// passes in «NAME=VALUE» words before the program. Such a setting runs text
// no rule has seen («env BASH_ENV='$(rm x)' bash -c :»), so the command asks.
// Beside the wrappers (wrappers.hpp), which find the settings; this is the
// one list of the names, with the shell and the manual section of each.
#pragma once

#include <string_view>

namespace kavo::policy {

// Which programs a setting reaches, from the narrowest to the widest.
enum class SettingReach {
  None,              // a plain setting («HOME=…», «ENV=production node app.js»)
  InteractiveShell,  // read by a shell of the list started with «-i»
  Shell,             // read by any shell of the list as it starts
  AnyProgram,        // read by bash wherever it runs: any program may be a bash script
};

// The reach of the setting whose name is `name` (the text before its «=»,
// as the wrapper passes it; case matters, as it does to the shells).
[[nodiscard]] SettingReach setting_reach(std::string_view name);

}  // namespace kavo::policy
