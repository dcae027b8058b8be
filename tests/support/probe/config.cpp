// project FILE: reads the file as project.yml (no template substitution) and
// prints the record as one compact JSON object in field order, secrets redacted.
//
// Records are written field by field as JSON text; maps and YAML values go
// through nlohmann::json, whose objects sort their keys (and, unlike its
// insertion-ordered variant, insert in logarithmic time).
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_error.hpp"
#include "config/project_reader.hpp"
#include "probe.hpp"

namespace kavo::probe {
namespace {

using Json = nlohmann::json;
// Stands in for a secret's value, so the output shows that one is set without showing what it is.
constexpr const char* kRedacted = "<redacted>";

// An indent of -1 keeps the text on one line. Bytes that are not valid UTF-8 become the
// replacement character; with the library's default handler, dump would throw on them.
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A JSON object written in the order its fields are added.
class Object {
 public:
  // `json_text` goes in as it stands, so it must already be valid JSON. A std::string picks this
  // overload: plain text has to be wrapped as Json(text) or passed through text_json first, or it
  // would land in the output without quotes.
  Object& add(std::string_view key, std::string json_text) {
    text_ += text_.size() > 1 ? "," : "";
    text_ += dump(Json(key));
    text_ += ':';
    text_ += json_text;
    return *this;
  }
  Object& add(std::string_view key, const Json& value) { return add(key, dump(value)); }
  std::string str() const { return text_ + "}"; }

 private:
  // Holds the opening brace from the start, so a size above 1 means a field is already there and a
  // comma is due. The closing brace is added only in the copy str() returns: adding "a" with 1
  // leaves {"a":1 here and str() gives {"a":1}.
  std::string text_ = "{";
};

const std::string kNull = "null";

// `to_text` has to return finished JSON text, and is called only when there is a value; otherwise
// the field reads null.
template <typename T, typename F>
std::string optional_text(const std::optional<T>& value, F&& to_text) {
  return value ? to_text(*value) : kNull;
}

std::string text_json(const std::string& text) {
  return dump(Json(text));
}

// An unset secret stays null, so the output still tells set from unset.
std::string redacted(const std::optional<std::string>& secret) {
  return secret ? dump(Json(kRedacted)) : kNull;
}

std::string list_json(const std::vector<std::string>& list) {
  return dump(Json(list));
}

std::string values_json(const std::vector<util::YamlValue>& values) {
  // Made an array explicitly: a default Json is null, and an empty list would then print as null
  // and not as [].
  Json out = Json::array();
  for (const auto& v : values) out.push_back(util::yaml_to_json(v));
  return dump(out);
}

// The lists arrive as finished JSON text and take the raw overload of add, while the flag is a
// Json value and is dumped by the other one.
std::string policy_json(const config::PolicyConfig& p) {
  return Object()
      .add("enabled", Json(p.enabled))
      .add("allow", list_json(p.allow))
      .add("deny", list_json(p.deny))
      .add("require_approval", list_json(p.require_approval))
      .str();
}

std::string contracts_json(const config::ContractsConfig& c) {
  // Inner objects are built as text first and inserted raw. Going through Json they would come out
  // as one quoted string, and a Json object would sort their fields.
  std::string file_write = Object()
                               .add("allowed_dirs", list_json(c.file_write.allowed_dirs))
                               .add("deny_patterns", list_json(c.file_write.deny_patterns))
                               .str();
  std::string rate_limit =
      Object()
          .add("shell_commands_per_minute", Json(c.rate_limit.shell_commands_per_minute))
          .add("web_requests_per_minute", Json(c.rate_limit.web_requests_per_minute))
          .str();
  return Object().add("file_write", file_write).add("rate_limit", rate_limit).str();
}

std::string runtime_json(const config::RuntimeConfig& r) {
  const auto& s = r.shell;
  const auto& c = r.context;
  std::string shell = Object()
                          .add("idle_timeout_seconds", Json(s.idle_timeout_seconds))
                          .add("max_sessions", Json(s.max_sessions))
                          .add("shell_path", Json(s.shell_path))
                          .add("interactive", Json(s.interactive))
                          .str();
  // An unset forget_after_turns is written as null. Both branches of the conditional are spelled
  // as Json because it needs one common type.
  std::string context = Object()
                            .add("observation_window", Json(c.observation_window))
                            .add("soft_cap_chars", Json(c.soft_cap_chars))
                            .add("hard_cap_chars", Json(c.hard_cap_chars))
                            .add("min_tail_turns", Json(c.min_tail_turns))
                            .add("forget_after_turns",
                                 c.forget_after_turns ? Json(*c.forget_after_turns) : Json(nullptr))
                            .str();
  return Object().add("shell", shell).add("context", context).str();
}

std::string llm_json(const config::LlmConfig& l) {
  return Object()
      .add("provider", Json(l.provider))
      .add("base_url", optional_text(l.base_url, text_json))
      .add("model", Json(l.model))
      .add("api_key", redacted(l.api_key))
      .str();
}

// The secret key is replaced without a look at the field, so even an empty one prints as redacted.
// The public key is printed as it is.
std::string langfuse_json(const config::LangfuseConfig& l) {
  return Object()
      .add("base_url", Json(l.base_url))
      .add("public_key", Json(l.public_key))
      .add("secret_key", Json(kRedacted))
      .add("batch_size", Json(l.batch_size))
      .add("flush_interval_secs", Json(l.flush_interval_secs))
      .str();
}

std::string services_json(const config::ServicesConfig& s) {
  // Null here means the section has no langfuse entry; the case of no services section at all is
  // handled by project_json.
  return Object().add("langfuse", optional_text(s.langfuse, langfuse_json)).str();
}

std::string restart_json(const config::McpRestartConfig& r) {
  return Object()
      .add("max_restarts", r.max_restarts ? Json(*r.max_restarts) : Json(nullptr))
      .add("backoff_secs", r.backoff_secs ? Json(*r.backoff_secs) : Json(nullptr))
      .str();
}

std::string mcp_server_json(const config::McpServerConfig& m) {
  // Variable names are kept and their values redacted. As a Json object it prints sorted by name,
  // not in the order of the file, and as {} when there are none.
  Json env = Json::object();
  for (const auto& entry : m.env) env[entry.first] = kRedacted;
  // Gives optional_text a function from number to text, the form it needs for the two timeouts.
  auto u64 = [](std::uint64_t v) { return dump(Json(v)); };
  return Object()
      .add("name", Json(m.name))
      .add("command", list_json(m.command))
      .add("env", env)
      .add("allow", optional_text(m.allow, list_json))
      .add("deny", optional_text(m.deny, list_json))
      .add("requires_approval", m.requires_approval ? Json(*m.requires_approval) : Json(nullptr))
      .add("no_resume", optional_text(m.no_resume, list_json))
      .add("init_timeout_secs", optional_text(m.init_timeout_secs, u64))
      .add("call_timeout_secs", optional_text(m.call_timeout_secs, u64))
      .add("restart", optional_text(m.restart, restart_json))
      .add("cwd", optional_text(m.cwd, text_json))
      .str();
}

std::string project_json(const config::ProjectConfig& p) {
  // Joined by hand, since a Json array would need each server as a Json object, whose keys are
  // sorted, and the field order would be lost. As in Object, a size above 1 means a comma is due.
  std::string servers = "[";
  for (const auto& server : p.mcp_servers) {
    if (servers.size() > 1) servers += ",";
    servers += mcp_server_json(server);
  }
  servers += "]";
  // The order of the add calls is the order of the output, so moving one changes what tests
  // compare against. `store` is treated as a secret, like the API key.
  return Object()
      .add("name", Json(p.name))
      .add("schema_version", optional_text(p.schema_version, text_json))
      .add("version", optional_text(p.version, text_json))
      .add("variables", Json(p.variables))
      .add("llm", optional_text(p.llm, llm_json))
      .add("defaults", Object()
                           .add("timeout_secs", Json(p.defaults.timeout_secs))
                           .add("max_iterations", Json(p.defaults.max_iterations))
                           .str())
      .add("policy", policy_json(p.policy))
      .add("contracts", contracts_json(p.contracts))
      .add("runtime", optional_text(p.runtime, runtime_json))
      .add("services", optional_text(p.services, services_json))
      .add("mcp_servers", servers)
      .add("connectors", values_json(p.connectors))
      .add("outputs", values_json(p.outputs))
      .add("approvals", values_json(p.approvals))
      .add("default_approval_channel", optional_text(p.default_approval_channel, text_json))
      .add("store", redacted(p.store))
      .str();
}

int project_command(std::span<const std::string> args) {
  constexpr const char* kUsage = "project FILE";
  if (args.size() != 1) return usage_error(kUsage);
  const std::string& path = args[0];
  auto text = read_file(path);
  // A file that cannot be read is reported through the configuration's own error type, so the
  // probe prints the wording that type gives.
  if (!text) return fail(config::ConfigError::read_file(path, text.error()).message());
  auto project = config::parse_project_config(*text);
  if (!project) {
    // The file's text is passed along with the reader's error. The error is made as InvalidYaml,
    // which is why the get_if result is dereferenced without a check.
    auto error = config::ConfigError::invalid_yaml(path, *text, project.error());
    const auto& yaml = *error.get_if<config::ConfigError::InvalidYaml>();
    // The parts of the error follow the full message on lines of their own, so a test can check
    // the bare message and the span, printed as offset then length, without picking the full text
    // apart.
    std::cerr << error.message() << "\n"
              << "message: " << yaml.message << "\n"
              << "span: " << yaml.span.offset << " " << yaml.span.length << "\n";
    return 1;
  }
  std::cout << project_json(*project) << "\n";
  return 0;
}

KAVO_PROBE_COMMAND("project", "project FILE", project_command);

}  // namespace
}  // namespace kavo::probe
