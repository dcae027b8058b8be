#include "policy/accepted_grammar.hpp"

#include <algorithm>
#include <array>

namespace kavo::policy {
namespace {

// Reserved words that open a construct whose parts are not simple commands:
// a pattern list, a loop variable, a coprocess, a function body, arithmetic.
// «in» and «esac» stand where such a construct was cut at «;».
constexpr std::array<std::string_view, 7> kUnreadConstructs = {
    "case", "esac", "select", "for", "in", "function", "coproc"};

bool opens_unread_construct(std::string_view word) {
  return std::find(kUnreadConstructs.begin(), kUnreadConstructs.end(), word) !=
         kUnreadConstructs.end();
}

// «[[ … ]]» or a piece of one cut at «&&» or «||».
bool in_conditional(const SimpleCommand& command) {
  return std::any_of(command.words.begin(), command.words.end(), [](const CommandWord& word) {
    return word.raw == "[[" || word.raw == "]]";
  });
}

}  // namespace

bool outside_accepted_grammar(const SimpleCommand& command) {
  // Every assignment sets a variable some later command may read as code
  // («PS1», «PROMPT_COMMAND», «BASH_CMDS[…]», «PATH»): a glob cannot judge it.
  if (!command.assigned_names.empty()) return true;
  if (std::any_of(command.leading_keywords.begin(), command.leading_keywords.end(),
                  [](const std::string& keyword) { return keyword == "coproc"; })) {
    return true;
  }
  if (command.words.empty()) return false;
  const auto& program = command.words.front();
  if (program.raw.starts_with("((")) return true;
  if (!program.unsure && opens_unread_construct(program.raw)) return true;
  if (in_conditional(command)) {
    return std::any_of(command.words.begin(), command.words.end(),
                       [](const CommandWord& word) { return word.raw.starts_with('('); });
  }
  return false;
}

}  // namespace kavo::policy
