// Option names kept as one text, apart by single spaces («--null --verbose»):
// the tables of wrappers and shells list their options this way.
#pragma once

#include <string_view>

namespace kavo::policy {

// Whether `name` is one of the names of `names`, whole.
[[nodiscard]] inline bool is_listed_name(std::string_view names, std::string_view name) {
  for (std::size_t at = names.find(name); at != std::string_view::npos;
       at = names.find(name, at + 1)) {
    const auto end = at + name.size();
    if ((at == 0 || names[at - 1] == ' ') && (end == names.size() || names[end] == ' ')) {
      return true;
    }
  }
  return false;
}

}  // namespace kavo::policy
