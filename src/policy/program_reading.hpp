// A simple command read as the program bash finally runs and its arguments:
// past leading redirections, assignments and keywords, past «command» and
// «builtin», and past the wrappers of the one list (wrappers.hpp) with their
// options. The rules that name programs (deny and require_approval globs, the
// blocks of destructive programs) judge this reading as well as the text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavo::policy {

struct ProgramReading {
  // The program as written, quotes and escapes removed (a path stays a
  // path), then its arguments; empty when nothing runs.
  std::vector<std::string> words;
  // A wrapper's option could not be told, or the program word is one bash
  // expands («timeout 5 r?»): `words` is only the likely program.
  bool unclear = false;
  // The program gets arguments not in the text (xargs reads them).
  bool more_arguments = false;

  // The words joined by single spaces, as the globs see them.
  [[nodiscard]] std::string text() const;
};

// `simple_command` is one simple command's text (a segment, or a command
// the grammar reader found). Linear in its length.
[[nodiscard]] ProgramReading read_program(std::string_view simple_command);

}  // namespace kavo::policy
