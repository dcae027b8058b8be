// Load-time placeholders: "${key}" in the raw text of project files, filled
// before the text is parsed as YAML. Placeholders that belong to run time
// (${inputs.*}, ${args.*}, ${steps.*}) pass through as written.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "config/config_error.hpp"
#include "util/yaml/document.hpp"

namespace kavo::config {

// Variable name -> value: the project's `variables:`, then "project.name" and
// "project.version".
using TemplateVariables = std::map<std::string, std::string, std::less<>>;

// The most text a pass may build, the same as the alias budget: a small file
// whose placeholders repeat a long value must not grow without bound.
inline constexpr std::size_t kMaxSubstitutedBytes = util::kAliasBudgetBytes;

// What a pass does with a `${env.X}` whose variable is unset: fail (a load that
// runs the project), or leave the placeholder as written (a load that only
// looks at the project's shape, for which the variable may well not matter).
enum class UnsetEnv { Fail, KeepPlaceholder };

// The full pass for agent, pipeline and tool files: fills ${env.X},
// ${project.*} and user variables; the first unresolved placeholder in the text
// is reported as UnresolvedTemplate naming `file`. A placeholder whose value
// would make the text longer than `max_bytes` fails with InvalidYaml
// ("repetition limit exceeded") pointing at it in `text`.
[[nodiscard]] std::expected<std::string, ConfigError> substitute_templates(
    std::string_view text, const TemplateVariables& variables, std::string_view file,
    std::size_t max_bytes = kMaxSubstitutedBytes, UnsetEnv unset_env = UnsetEnv::Fail);

// The pass for project.yml: fills ${env.X} only and leaves everything else.
[[nodiscard]] std::expected<std::string, ConfigError> substitute_env_templates(
    std::string_view text, std::string_view file, std::size_t max_bytes = kMaxSubstitutedBytes,
    UnsetEnv unset_env = UnsetEnv::Fail);

// True when the match starting at byte `match_start` stands on a comment line:
// its line, up to the match and without leading white space, begins with "#".
bool is_comment_match(std::string_view text, std::size_t match_start);

}  // namespace kavo::config
