// Schemas of `project.yml` and the records below it that are not shared
// settings: the LLM, defaults, services and MCP server entries.
#include "config/schema/records.hpp"
#include "config/settings_json.hpp"

namespace kavo::config {

using nlohmann::json;
namespace records = schema_records;

namespace {

constexpr std::string_view kConnectorsDescription =
    "Inbound connectors — event sources (http_inbound, http_poll, ...). Dispatched at runtime by "
    "the `InboundConnector` plugin registry (ADR-0020 / ADR-0021). Stored as raw YAML so that the "
    "configuration component can parse projects without depending on the connectors' own "
    "libraries; the JSON schema therefore exposes them as a permissive array of objects (each "
    "entry's `type:` selects a plugin whose own shape is validated at runtime).";

constexpr std::string_view kApprovalsDescription =
    "Approval channels (ADR-0022). Each entry is dispatched at runtime by the `ApprovalChannel` "
    "plugin registry: terminal prompt, HTTP endpoint, Telegram bot, etc. Stored as raw YAML so "
    "that the configuration component can parse projects without the webhook and connector "
    "dependencies; permissive JSON schema for the same reason.";

}  // namespace

json ProjectConfig::json_schema(SchemaGenerator& generator) {
  const ProjectConfig d{};
  const auto any_list = [] { return list_field(any_field()); };
  return record_schema(
      "Top-level project configuration (`project.yml`).",
      {
          {"name", text_field(), std::nullopt, ""},
          {"schema_version", optional_field(text_field()), kNullDefault,
           "YAML-schema version this project targets. See [`SCHEMA_VERSION`] and ADR-0020 for the "
           "compatibility contract. Omitting the field is equivalent to \"pinned to whatever the "
           "running kavo-core supports\" — tolerated for backwards compatibility but warned about "
           "in CLI validation (future slice). New projects scaffolded by `kavo init` set this "
           "field explicitly."},
          {"version", optional_field(text_field()), kNullDefault, ""},
          {"variables", map_field(text_field()), json(d.variables), ""},
          {"llm", optional_field(record_field(generator, records::kLlm)), kNullDefault, ""},
          {"defaults", record_field(generator, records::kDefaults), json(d.defaults), ""},
          {"policy", {PolicyConfig::subschema(generator)}, json(d.policy), ""},
          {"contracts", record_field(generator, records::kContracts), json(d.contracts), ""},
          {"runtime", optional_field(record_field(generator, records::kRuntime)), kNullDefault, ""},
          {"services", optional_field(record_field(generator, records::kServices)), kNullDefault,
           ""},
          {"mcp_servers", list_field(record_field(generator, records::kMcpServer)), json::array(),
           "MCP servers to spawn at startup (ADR-0023). Each entry produces one subprocess whose "
           "advertised tools are registered in the `ToolCatalog` under `mcp__<name>__<tool>` "
           "ids."},
          {"connectors", any_list(), json::array(), std::string(kConnectorsDescription)},
          {"outputs", any_list(), json::array(),
           "Outbound sinks — event consumers (http_post, ...). Dispatched via the `OutboundSink` "
           "plugin registry. Stored as raw YAML for the same reason as `connectors`; permissive "
           "JSON schema for the same reason."},
          {"approvals", any_list(), json::array(), std::string(kApprovalsDescription)},
          {"default_approval_channel", optional_field(text_field()), kNullDefault,
           "Project-wide default approval channel name (ADR-0022 §\"Resolution order\"). Used "
           "when a pipeline does not declare its own `approval_channel:`. `None` means: if "
           "`--approval=` is also unset and no `approvals:` section is configured, the runtime "
           "auto-spawns a terminal channel when stdin is attached (zero-config UX); otherwise the "
           "orchestrator fail-closes."},
          {"store", optional_field(text_field()), kNullDefault,
           paragraphs({"Override the event store backend (ADR-0012). Accepts:",
                       "* `sqlite` or omitted → embedded SQLite at `<root>/.kavo/events.db` (the "
                       "zero-config default). * `postgres://user:password@db.example.com/kavo` → "
                       "networked Postgres backend. The networked backend is a build-time "
                       "option: a build without it refuses such a project at startup, so keep "
                       "`sqlite` there or use a build that includes it.",
                       "Templated like every other secret-bearing field — write `store: "
                       "${env.DATABASE_URL}` and keep the URL out of the YAML."})},
      });
}

json LlmConfig::json_schema(SchemaGenerator&) {
  return record_schema("LLM provider configuration.",
                       {
                           {"provider", text_field(), std::nullopt, ""},
                           {"base_url", optional_field(text_field()), kNullDefault, ""},
                           {"model", text_field(), std::nullopt, ""},
                           {"api_key", optional_field(text_field()), kNullDefault, ""},
                       });
}

json DefaultsConfig::json_schema(SchemaGenerator&) {
  const json defaults = DefaultsConfig{};
  return record_schema(
      "Default values inherited by agents unless overridden.",
      {
          {"timeout_secs", count_field(CountFormat::Uint64), defaults["timeout_secs"], ""},
          {"max_iterations", count_field(CountFormat::Uint), defaults["max_iterations"], ""},
      });
}

json ServicesConfig::json_schema(SchemaGenerator& generator) {
  return record_schema(
      "Services configuration — external integrations that subscribe to the event bus.",
      {{"langfuse", optional_field(record_field(generator, records::kLangfuse)), kNullDefault,
        ""}});
}

json LangfuseConfig::json_schema(SchemaGenerator&) {
  // The record holds secrets and has no JSON form; its defaults are plain values.
  const LangfuseConfig d{};
  return record_schema("LangFuse observability service configuration.",
                       {
                           {"base_url", text_field(), json(d.base_url), "LangFuse API base URL."},
                           {"public_key", text_field(), std::nullopt,
                            "Public key for Basic auth (supports `${env.*}` templates)."},
                           {"secret_key", text_field(), std::nullopt,
                            "Secret key for Basic auth (supports `${env.*}` templates)."},
                           {"batch_size", count_field(CountFormat::Uint), json(d.batch_size),
                            "Max events to buffer before flushing to LangFuse."},
                           {"flush_interval_secs", count_field(CountFormat::Uint64),
                            json(d.flush_interval_secs), "Max seconds between flushes."},
                       });
}

json McpServerConfig::json_schema(SchemaGenerator& generator) {
  const auto texts = [] { return list_field(text_field()); };
  const auto u64 = [] { return count_field(CountFormat::Uint64); };
  return record_schema(
      "One entry in the top-level `mcp_servers:` list (ADR-0023).",
      {
          {"name", text_field(), std::nullopt,
           "Logical server name. Becomes the `<server>` segment of every catalog id produced for "
           "this server. Must not contain `__`."},
          {"command", texts(), std::nullopt,
           "argv for the server subprocess. First element is the program."},
          {"env", map_field(text_field()), json::object(),
           "Explicit environment variables. Parent env is **not** inherited by default (ADR-0023 "
           "§security posture)."},
          {"allow", optional_field(texts()), kNullDefault,
           "Allow-list of tool names to import. Mutually exclusive with `deny`. Omitting both "
           "loads zero tools from the server with a startup warning (opt-in UX)."},
          {"deny", optional_field(texts()), kNullDefault,
           "Deny-list of tool names to skip. Mutually exclusive with `allow`."},
          {"requires_approval", optional_field(flag_field()), kNullDefault,
           "If `true`, every tool imported from this server requires human approval by default "
           "(per-tool overrides still go through the policy engine). Defaults to `false`."},
          {"no_resume", optional_field(texts()), kNullDefault,
           "Short tool names (no `mcp__server__` prefix) from this server that have irreversible "
           "side-effects and must be shadowed on `kavo resume`. Cf. `ToolCatalog::no_resume`. MCP "
           "protocol does not expose this attribute, so it's declared here per project. "
           "Empty/absent means no MCP tool from this server is marked."},
          {"init_timeout_secs", optional_field(u64()), kNullDefault,
           "Timeout for the `initialize` handshake. Defaults to 10s."},
          {"call_timeout_secs", optional_field(u64()), kNullDefault,
           "Timeout for individual `tools/list` / `tools/call` requests. Defaults to 60s."},
          {"restart", optional_field(record_field(generator, records::kMcpRestart)), kNullDefault,
           "Restart policy on subprocess crash. Absent = no auto-restart: a transport failure "
           "surfaces to the caller and the server stays down until the runtime is restarted."},
          {"cwd", optional_field(text_field()), kNullDefault,
           "Working directory for the subprocess. Relative paths resolve against the project "
           "root. Absent → the project root itself, preserving prior behaviour. The MCP spec "
           "already allows a per-server `cwd`; some servers (e.g. filesystem) resolve their own "
           "arguments relative to it, so a per-server override is the right granularity."},
      });
}

json McpRestartConfig::json_schema(SchemaGenerator&) {
  return record_schema(
      "Per-server restart policy (ADR-0023 §Lifecycle). Reactive: a crash is detected on the "
      "first `tools/call` after the subprocess exits, and the registry re-spawns + re-handshakes "
      "before retrying the call.",
      {
          {"max_restarts", optional_field(count_field(CountFormat::Uint32)), kNullDefault,
           "Maximum number of restart attempts over the lifetime of the runtime. `0` or unset is "
           "equivalent to omitting `restart:`."},
          {"backoff_secs", optional_field(list_field(count_field(CountFormat::Uint64))),
           kNullDefault,
           "Per-attempt backoff in seconds. `[1, 5, 30]` means attempt 1 waits 1s, attempt 2 "
           "waits 5s, attempt 3 (and later, if any) waits 30s. Empty or unset defaults to "
           "`[1]`."},
      });
}

}  // namespace kavo::config
