/*
 * Turns settings records into JSON objects through overloads that nlohmann::json finds by
 * argument-dependent lookup. A record that holds other records puts them straight into its
 * initializer list, and the library then calls the overload for the nested type, so one
 * RuntimeConfig also converts its ShellConfig and ContextWindowConfig. Whatever `out` held before
 * is replaced.
 */
#include "config/settings_json.hpp"

namespace kavo::config {

void to_json(nlohmann::json& out, const PolicyConfig& value) {
  out = nlohmann::json{{"enabled", value.enabled},
                       {"allow", value.allow},
                       {"deny", value.deny},
                       {"require_approval", value.require_approval}};
}

void to_json(nlohmann::json& out, const FileWriteContract& value) {
  // The library makes an object of this list because each element is a pair whose first item is a
  // string; one element of another shape would turn the result into an array.
  out =
      nlohmann::json{{"allowed_dirs", value.allowed_dirs}, {"deny_patterns", value.deny_patterns}};
}

void to_json(nlohmann::json& out, const RateLimitConfig& value) {
  out = nlohmann::json{{"shell_commands_per_minute", value.shell_commands_per_minute},
                       {"web_requests_per_minute", value.web_requests_per_minute}};
}

void to_json(nlohmann::json& out, const ContractsConfig& value) {
  out = nlohmann::json{{"file_write", value.file_write}, {"rate_limit", value.rate_limit}};
}

void to_json(nlohmann::json& out, const ShellConfig& value) {
  out = nlohmann::json{{"idle_timeout_seconds", value.idle_timeout_seconds},
                       {"max_sessions", value.max_sessions},
                       {"shell_path", value.shell_path},
                       {"interactive", value.interactive}};
}

void to_json(nlohmann::json& out, const ContextWindowConfig& value) {
  // Both branches of the conditional are wrapped in nlohmann::json to give them one type. The key
  // is written either way: 12 gives 12, an absent value gives null.
  out = nlohmann::json{
      {"observation_window", value.observation_window},
      {"soft_cap_chars", value.soft_cap_chars},
      {"hard_cap_chars", value.hard_cap_chars},
      {"min_tail_turns", value.min_tail_turns},
      {"forget_after_turns", value.forget_after_turns ? nlohmann::json(*value.forget_after_turns)
                                                      : nlohmann::json(nullptr)}};
}

void to_json(nlohmann::json& out, const RuntimeConfig& value) {
  out = nlohmann::json{{"shell", value.shell}, {"context", value.context}};
}

void to_json(nlohmann::json& out, const DefaultsConfig& value) {
  out = nlohmann::json{{"timeout_secs", value.timeout_secs},
                       {"max_iterations", value.max_iterations}};
}

}  // namespace kavo::config
