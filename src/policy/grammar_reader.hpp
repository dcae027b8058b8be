// The whitelist reading of a shell command: the command is read whole against
// a small part of bash's grammar, and either every character of it was read
// (the answer is then the simple commands bash would run for it) or something
// stood outside that grammar and a person must look. Nothing is guessed: a
// construct this reader does not know is outside, so a new trick of the shell
// asks instead of slipping past the globs.
//
// The grammar read (see docs/approvals.md, "The grammar read whole"):
// - lists of pipelines joined by «;», «&», «&&», «||» and line feeds;
//   pipelines of commands joined by «|» and «|&», after «!» and «time [-p]»
//   («time» before another option is the program time, read as a wrapper);
// - the compound commands «if/then/elif/else/fi», «while/until … do … done»,
//   «{ …; }» and «( … )», taken apart into their commands;
// - simple commands of words and redirections whose first word is a plain
//   program name: no assignment, no expansion, no builtin that changes the
//   shell;
// - words of plain characters, quotes, «$'…'», the parameters «$?», «$#»,
//   «$$», «$!», «$-», arithmetic of plain numbers, and the substitutions
//   «$(…)», backticks, «<(…)» and «>(…)», whose bodies are read in turn;
// - redirections with a plain descriptor number (a copy's too: «<&$((10))»
//   is outside) and here-documents, whose unquoted bodies are read like
//   double-quoted text;
// - the command string of a nested shell («bash -c …»), read in turn as
//   that shell gets it, with that shell's grammar;
// - escaped line ends joined first, outside single quotes.
// Read with the grammar bash and dash share (sh, dash), what dash reads
// otherwise («&>», «|&», «$'…'», «<<<», «[[», «time», ...) is outside too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "policy/shell_grammar.hpp"

namespace kavo::policy {

struct GrammarReading {
  // Something in the text lies outside the grammar: `commands` is not the
  // whole of what bash would run.
  bool outside = false;
  // The simple commands read, each as its text stands in the command (or in
  // the nested shell's command string, as that shell gets it), keywords
  // before it left out, here-document bodies left out; in reading order.
  std::vector<std::string> commands;
};

// Pure, and linear in the length of the command: bodies nested deeper than
// the policy's nesting limit are outside. `grammar` is that of the shell that
// runs the command; with none, every command is outside.
[[nodiscard]] GrammarReading read_grammar(std::string_view command,
                                          ShellGrammar grammar = ShellGrammar::Bash);

}  // namespace kavo::policy
