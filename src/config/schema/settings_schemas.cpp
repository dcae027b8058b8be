// Schemas of the policy, contract and runtime settings. Defaults are the
// records' own defaults in their JSON form.
#include "config/schema/records.hpp"
#include "config/settings_json.hpp"

namespace kavo::config {

using nlohmann::json;
namespace records = schema_records;

json PolicyConfig::json_schema(SchemaGenerator&) {
  const json defaults = PolicyConfig{};
  return record_schema(
      "", {
              {"enabled", flag_field(), defaults["enabled"], ""},
              {"allow", list_field(text_field()), defaults["allow"],
               "Commands always allowed (glob patterns). Matched first."},
              {"deny", list_field(text_field()), defaults["deny"],
               "Commands always denied (glob patterns). Matched second."},
              {"require_approval", list_field(text_field()), defaults["require_approval"],
               "Commands that require human approval even if allow matches (glob patterns)."},
          });
}

json PolicyConfig::subschema(SchemaGenerator& generator) {
  return generator.reference(records::kPolicy);
}

json ContractsConfig::json_schema(SchemaGenerator& generator) {
  const json defaults = ContractsConfig{};
  return record_schema(
      "Boundary contract configuration.",
      {
          {"file_write", record_field(generator, records::kFileWrite), defaults["file_write"], ""},
          {"rate_limit", record_field(generator, records::kRateLimit), defaults["rate_limit"], ""},
      });
}

json FileWriteContract::json_schema(SchemaGenerator&) {
  const json defaults = FileWriteContract{};
  return record_schema(
      "Configuration for file write boundary contracts.",
      {
          {"allowed_dirs", list_field(text_field()), defaults["allowed_dirs"],
           "Directory prefixes where writes are allowed (e.g., \"/tmp/\", \"./memory/\"). Empty "
           "means all writes require approval."},
          {"deny_patterns", list_field(text_field()), defaults["deny_patterns"],
           "Glob patterns for paths that are always denied (e.g., \"*.env\", \"*.key\")."},
      });
}

json RateLimitConfig::json_schema(SchemaGenerator&) {
  const json defaults = RateLimitConfig{};
  return record_schema(
      "Configuration for rate limiting intentions.",
      {
          {"shell_commands_per_minute", count_field(CountFormat::Uint32),
           defaults["shell_commands_per_minute"],
           "Maximum shell commands per minute. 0 = unlimited."},
          {"web_requests_per_minute", count_field(CountFormat::Uint32),
           defaults["web_requests_per_minute"], "Maximum web requests per minute. 0 = unlimited."},
      });
}

json RuntimeConfig::json_schema(SchemaGenerator& generator) {
  const json defaults = RuntimeConfig{};
  return record_schema("Runtime configuration block (`runtime:` in `project.yml`).",
                       {
                           {"shell", record_field(generator, records::kShell), defaults["shell"],
                            "Persistent shell session settings (ADR-0015)."},
                           {"context", record_field(generator, records::kContextWindow),
                            defaults["context"], "Context window management settings (ADR-0016)."},
                       });
}

json ShellConfig::json_schema(SchemaGenerator&) {
  const json defaults = ShellConfig{};
  return record_schema(
      paragraphs({"Configuration for persistent shell sessions (ADR-0015 §6).",
                  "Controls the `ShellSessionPool` that backs `execute_shell_command` and "
                  "declarative `kind: shell` tools."}),
      {
          {"idle_timeout_seconds", count_field(CountFormat::Uint64),
           defaults["idle_timeout_seconds"],
           "Seconds a session can be idle before the reaper kills it."},
          {"max_sessions", count_field(CountFormat::Uint), defaults["max_sessions"],
           "Maximum number of concurrent shell sessions. When exceeded the least-recently-used "
           "session is evicted."},
          {"shell_path", text_field(), defaults["shell_path"],
           "Path to the shell binary. Falls back to `sh` if the configured path is not "
           "executable."},
          {"interactive", flag_field(), defaults["interactive"],
           "Pass `-i` (interactive) to the shell on spawn. When `true`, the user's shell init "
           "(PS1, aliases) runs — useful for coding agents that need a realistic shell, but "
           "slower to start."},
      });
}

json ContextWindowConfig::json_schema(SchemaGenerator&) {
  const json defaults = ContextWindowConfig{};
  const auto uint = [] { return count_field(CountFormat::Uint); };
  return record_schema(
      paragraphs({"Context window management configuration (ADR-0016 §5).",
                  "Controls observation masking, soft/hard caps, and compaction behaviour. Values "
                  "here map 1:1 to [`kavo_core::runtime::context::ContextConfig`]."}),
      {
          {"observation_window", uint(), defaults["observation_window"],
           "Number of recent turns whose tool results are kept verbatim. Older observations are "
           "replaced with a compact placeholder."},
          {"soft_cap_chars", uint(), defaults["soft_cap_chars"],
           "Character count that triggers hybrid compaction (LLM summarization of the oldest "
           "masked batch). Only fires when a provider is wired."},
          {"hard_cap_chars", uint(), defaults["hard_cap_chars"],
           "Absolute character limit. Exceeding this after compaction is a fatal "
           "`HardCapExceeded` error that stops the agent step."},
          {"min_tail_turns", uint(), defaults["min_tail_turns"],
           "Minimum recent turns preserved even under compaction pressure."},
          {"forget_after_turns", optional_field(uint()), defaults["forget_after_turns"],
           "Opt-in hard turn cap (ADR-0016 §Slice 6). When set, turns older than the last "
           "`forget_after_turns` are dropped from the context entirely — no placeholder is left "
           "behind. Default `null` keeps ADR-0016 §3 behaviour (mask, never drop). Use for "
           "conversational workloads (e.g. `runtime.context.forget_after_turns: 12` for a "
           "Telegram bot where 20-turn-old \"Привет!\" carries no trajectory info)."},
      });
}

}  // namespace kavo::config
