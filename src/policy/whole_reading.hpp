// The policy's judgement of a command read whole: beside the segments the
// deny rules and built-in blocks see, the command must be read to its end by
// the grammar reader, and every simple command so read must pass the globs.
#pragma once

#include <string>
#include <string_view>

#include "policy/grammar_reader.hpp"

#include "policy/policy_engine.hpp"

namespace kavo::policy {

// Allow when the grammar reader reads the whole command and every simple
// command it read matches an allow glob and no require_approval glob, and
// the program each one runs (program_reading.hpp) is one no deny or
// require_approval glob names, read past wrappers that can all be told.
// Deny when that program is one of the built-in blocks of destructive
// programs. Anything else needs a person: a text outside the grammar, a
// command no allow glob matches, a command a deny glob matches (never a Deny:
// refusals by glob and their messages stay those of the segments), and a
// command naming a path to a descriptor («/dev/stdin», «/dev/fd/N»,
// «/proc/N/fd/N»).
[[nodiscard]] PolicyDecision judge_whole_reading(const PolicyEngine& engine,
                                                 std::string_view command);
[[nodiscard]] PolicyDecision judge_whole_reading(const PolicyEngine& engine,
                                                 const GrammarReading& reading);

// The message of the built-in block that fires on the program some command
// of the reading runs; empty when none does.
[[nodiscard]] std::string reading_block(const GrammarReading& reading);

}  // namespace kavo::policy
