// The policy's judgement of a command read whole: beside the segments the
// deny rules and built-in blocks see, the command must be read to its end by
// the grammar reader, and every simple command so read must pass the globs.
#pragma once

#include <string_view>

#include "policy/policy_engine.hpp"

namespace kavo::policy {

// Allow when the grammar reader reads the whole command and every simple
// command it read matches an allow glob and no require_approval glob.
// Anything else needs a person: a text outside the grammar, a command no allow
// glob matches, and a command a deny glob matches (never a Deny: refusals and
// their messages stay those of the segments).
[[nodiscard]] PolicyDecision judge_whole_reading(const PolicyEngine& engine,
                                                 std::string_view command);

}  // namespace kavo::policy
