#include "config/template.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "util/text/unicode_trim.hpp"
#include "util/text/utf8.hpp"

namespace kavo::config {
namespace {

// What a pass makes of one placeholder key. The value is a view into the
// variables or the environment, which stay as they are for the whole walk, so
// a long value repeated many times is copied only into the result.
struct Resolution {
  enum class Outcome { Replace, Keep, Unresolved } outcome;
  std::string_view value;  // for Replace
};

Resolution keep() {
  return {Resolution::Outcome::Keep, {}};
}
Resolution unresolved() {
  return {Resolution::Outcome::Unresolved, {}};
}
Resolution replace(std::string_view value) {
  return {Resolution::Outcome::Replace, value};
}

Resolution resolve_env(std::string_view name) {
  // A name holding NUL cannot be looked up faithfully: treat it as unset.
  if (name.find('\0') != std::string_view::npos) return unresolved();
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return unresolved();
  std::string_view text(value);
  if (!util::is_valid_utf8(text)) return unresolved();
  return replace(text);
}

Resolution resolve_variable(std::string_view key, const TemplateVariables& variables) {
  auto it = variables.find(key);
  if (it == variables.end()) return unresolved();
  return replace(it->second);
}

Resolution resolve_env_as(std::string_view name, UnsetEnv unset_env) {
  Resolution found = resolve_env(name);
  if (found.outcome == Resolution::Outcome::Unresolved && unset_env == UnsetEnv::KeepPlaceholder) {
    return keep();
  }
  return found;
}

Resolution resolve_full(std::string_view key, const TemplateVariables& variables,
                        UnsetEnv unset_env) {
  if (key.starts_with("env.")) return resolve_env_as(key.substr(4), unset_env);
  if (key.starts_with("inputs.") || key.starts_with("args.") || key.starts_with("steps.")) {
    return keep();
  }
  // "project.*" and every other key, the empty one included, are variables.
  return resolve_variable(key, variables);
}

Resolution resolve_env_only(std::string_view key, UnsetEnv unset_env) {
  if (key.starts_with("env.")) return resolve_env_as(key.substr(4), unset_env);
  return keep();
}

bool line_is_comment(std::string_view line_head) {
  const std::string_view rest = util::trim_unicode_start(line_head);
  return !rest.empty() && rest.front() == '#';
}

// One forward walk over the text. A placeholder is "${", at least one byte that
// is not "}", and the first "}" after that; the scan is linear, so even a
// placeholder of hundreds of kilobytes costs one pass. Replacements never
// change the positions of later matches in the input, and only the first
// unresolved placeholder in the text is reported, so walking forwards gives the
// same result as replacing from the last match backwards.
//
// The finished text is the input plus what every replacement adds; a
// replacement that would take it past `max_bytes` ends the walk there, before
// the value is copied.
template <typename Resolve>
std::expected<std::string, ConfigError> walk(std::string_view text, std::string_view file,
                                             std::size_t max_bytes, const Resolve& resolve) {
  std::string result;
  result.reserve(std::min(text.size(), max_bytes));
  std::size_t final_size = text.size();
  std::size_t copied = 0;  // input bytes up to here are already in `result`
  std::size_t scan = 0;
  std::size_t line_start = 0;  // start of the line holding `scan`
  std::optional<std::size_t> comment_line_start;
  bool comment_line = false;
  std::optional<std::string> first_unresolved;

  while (scan < text.size()) {
    const std::size_t dollar = text.find("${", scan);
    if (dollar == std::string_view::npos || dollar + 2 >= text.size()) break;
    const std::size_t newline = text.substr(scan, dollar - scan).rfind('\n');
    if (newline != std::string_view::npos) line_start = scan + newline + 1;
    if (text[dollar + 2] == '}') {  // "${}" holds no placeholder at this "$"
      scan = dollar + 1;
      continue;
    }
    const std::size_t close = text.find('}', dollar + 3);
    if (close == std::string_view::npos) break;  // no "}" left: no later match either

    if (comment_line_start != line_start) {
      comment_line_start = line_start;
      comment_line = line_is_comment(text.substr(line_start, dollar - line_start));
    }
    // The next scan starts past the match, so keep the line start in step.
    const std::size_t newline_inside = text.substr(dollar, close + 1 - dollar).rfind('\n');
    const std::size_t next_line_start =
        newline_inside == std::string_view::npos ? line_start : dollar + newline_inside + 1;

    if (!comment_line) {
      const std::string_view key = util::trim_unicode(text.substr(dollar + 2, close - dollar - 2));
      const Resolution resolution = resolve(key);
      if (resolution.outcome == Resolution::Outcome::Replace) {
        const std::size_t match_size = close + 1 - dollar;
        final_size = final_size - match_size + resolution.value.size();
        if (resolution.value.size() > match_size && final_size > max_bytes) {
          return std::unexpected(ConfigError::invalid_yaml_at(
              file, text, util::kRepetitionLimitExceeded, TextSpan{dollar, match_size}));
        }
        result.append(text.substr(copied, dollar - copied));
        result.append(resolution.value);
        copied = close + 1;
      } else if (resolution.outcome == Resolution::Outcome::Unresolved && !first_unresolved) {
        first_unresolved = std::string(key);
      }
    }
    scan = close + 1;
    line_start = next_line_start;
    if (first_unresolved) break;  // nothing after the first unresolved one can change the result
  }

  if (first_unresolved)
    return std::unexpected(
        ConfigError::unresolved_template(std::move(*first_unresolved), std::string(file)));
  result.append(text.substr(copied));
  return result;
}

}  // namespace

bool is_comment_match(std::string_view text, std::size_t match_start) {
  const std::string_view head = text.substr(0, match_start);
  const std::size_t newline = head.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  return line_is_comment(head.substr(line_start));
}

std::expected<std::string, ConfigError> substitute_templates(std::string_view text,
                                                             const TemplateVariables& variables,
                                                             std::string_view file,
                                                             std::size_t max_bytes,
                                                             UnsetEnv unset_env) {
  return walk(text, file, max_bytes,
              [&](std::string_view key) { return resolve_full(key, variables, unset_env); });
}

std::expected<std::string, ConfigError> substitute_env_templates(std::string_view text,
                                                                 std::string_view file,
                                                                 std::size_t max_bytes,
                                                                 UnsetEnv unset_env) {
  return walk(text, file, max_bytes,
              [=](std::string_view key) { return resolve_env_only(key, unset_env); });
}

}  // namespace kavo::config
