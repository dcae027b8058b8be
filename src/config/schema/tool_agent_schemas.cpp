// Schemas of agent files and declarative tool files, with the tool's backend.
#include "config/schema/records.hpp"

namespace kavo::config {

using nlohmann::json;
namespace records = schema_records;

json AgentConfig::json_schema(SchemaGenerator& generator) {
  // Absent limits mean "use the project's defaults", so they default to null.
  const AgentConfig d{};
  const auto opt_text = [] { return optional_field(text_field()); };
  return record_schema(
      "Agent configuration (`agents/*.yml`).",
      {
          {"name", text_field(), std::nullopt, ""},
          {"description", opt_text(), kNullDefault, ""},
          {"model", opt_text(), kNullDefault, ""},
          {"system_prompt", opt_text(), kNullDefault, ""},
          {"tools", list_field(text_field()), json(d.tools), ""},
          {"max_iterations", optional_field(count_field(CountFormat::Uint)), kNullDefault, ""},
          {"timeout_secs", optional_field(count_field(CountFormat::Uint64)), kNullDefault, ""},
          {"policy", optional_field({PolicyConfig::subschema(generator)}), kNullDefault, ""},
      });
}

json ToolConfig::json_schema(SchemaGenerator& generator) {
  return record_schema(
      "Custom tool configuration (`tools/*.yml`).",
      {
          {"name", text_field(), std::nullopt, ""},
          {"description", text_field(), std::nullopt, ""},
          {"parameters", any_field(), std::nullopt,
           "JSON Schema for the tool's parameters (sent to the LLM)."},
          {"requires_approval", optional_field(flag_field()), kNullDefault,
           "Whether this tool requires human approval before execution. Defaults depend on "
           "implementation kind (see [`ImplementationConfig`])."},
          {"no_resume", optional_field(flag_field()), kNullDefault,
           "Mark this tool as having an irreversible side-effect (sending an email, charging a "
           "card, posting to a public channel). When a step is re-executed via `kavo resume`, "
           "dispatcher returns a synthetic placeholder result instead of invoking the tool body, "
           "and the resulting `ToolCallCompleted` event carries `replayed: true`. Has no effect on "
           "fresh runs. Default `false`."},
          {"implementation", record_field(generator, records::kImplementation), std::nullopt,
           "The implementation backend for this tool."},
      });
}

json ImplementationConfig::json_schema(SchemaGenerator& generator) {
  const ShellImplementation shell{};
  return tagged_choice_schema(
      "Implementation backend for a declarative tool.", "kind",
      {
          {"http",
           "HTTP request. `${args.X}` placeholders in url, headers, and body_template are resolved "
           "at call time from the LLM's arguments.",
           {
               {"method", record_field(generator, records::kHttpMethod), std::nullopt, ""},
               {"url", text_field(), std::nullopt, ""},
               {"headers", map_field(text_field()), json::object(), ""},
               {"body_template", optional_field(text_field()), kNullDefault, ""},
           }},
          {"shell",
           paragraphs(
               {"Shell command. Template resolution happens in two stages:",
                "- **Load time** (when the tool YAML is parsed): `${env.X}`, `${var}` and "
                "`${project.name|version}` are substituted, same as any other config field. So "
                "`${env.REPO_ROOT}` in a `command_template` works — it just resolves once, at "
                "load, not per call. - **Call time** (per invocation): only `${args.X}` "
                "placeholders are substituted, from the tool's arguments.",
                "**Working directory:** the command runs with cwd = the **project root** (the "
                "directory containing `project.yml`), so relative paths like "
                "`./scripts/deploy.sh` resolve against it — no need to pass or compute the repo "
                "root yourself.",
                "Runs through the persistent "
                "[`ShellSessionPool`](kavo_core::runtime::shell_session::ShellSessionPool) (same "
                "pool as the built-in `execute_shell_command`).",
                "**Default `requires_approval: true`** — see ADR-0014 §4."}),
           {
               {"command_template", text_field(), std::nullopt,
                "Command template. `${args.X}` is resolved per call; `${env.X}`, `${var}`, "
                "`${project.*}` are resolved once at load time. Runs with cwd = project root."},
               {"timeout_secs", optional_field(count_field(CountFormat::Uint64)),
                shell.timeout_secs ? json(*shell.timeout_secs) : kNullDefault,
                "Per-command timeout in seconds (default: 30)."},
           }},
      });
}

json http_method_json_schema(SchemaGenerator&) {
  return word_choice_schema(
      "", {{"GET", ""}, {"POST", ""}, {"PUT", ""}, {"PATCH", ""}, {"DELETE", ""}});
}

}  // namespace kavo::config
