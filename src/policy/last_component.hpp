// The name a word runs or names when it is a path: its last component
// («/usr/bin/rm» runs rm). A word ending in «/» names a directory, which runs
// nothing: it stays whole, so it never reads as a program's name.
#pragma once

#include <string_view>

namespace kavo::policy {

[[nodiscard]] inline std::string_view last_component(std::string_view word) {
  const auto slash = word.rfind('/');
  if (slash != std::string_view::npos && slash + 1 < word.size()) word.remove_prefix(slash + 1);
  return word;
}

}  // namespace kavo::policy
