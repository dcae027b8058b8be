// The part of bash's grammar the policy reads whole. A simple command passes
// on to the glob check when it is made of ordinary words, quotes,
// substitutions whose bodies are judged in turn, and redirections with plain
// or numbered descriptors, after at most the prefixes «!», «time [-p]» and the
// keywords of «if», «while», «until» and «{ }» (whose bodies are cut into
// commands at the list operators). Whatever else bash could read in it needs
// a person: an assignment in any form, a descriptor variable, a compound
// command the policy does not take apart.
#pragma once

#include <string_view>

#include "policy/simple_command.hpp"

namespace kavo::policy {

// True when the command, read from `segment`, holds something outside that
// grammar: an assignment word before the program or alone («NAME=…»,
// «NAME+=…», «NAME[…]=…»), a «{NAME}» or «{NAME[…]}» before a redirection
// operator, «case», «select», «for», «coproc», «function», «(( … ))», or a
// parenthesised group inside «[[ … ]]».
[[nodiscard]] bool outside_accepted_grammar(const SimpleCommand& command);

}  // namespace kavo::policy
