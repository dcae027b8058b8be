/*
 * Turns a parsed command back into its words, using each variant's index as a position in the
 * command tree.
 */
#include "cli/cli.hpp"

#include "cli/command_tree.hpp"

namespace kavo::cli {

std::string command_words(const Commands& command) {
  const CommandSpec& chosen = command_tree().subcommands[command.index()];
  std::string words(chosen.name);
  if (const auto* mcp = std::get_if<Mcp>(&command)) {
    words += ' ';
    words += chosen.subcommands[mcp->command.index()].name;
  }
  return words;
}

}  // namespace kavo::cli
