// project FILE: reads the file as project.yml (no template substitution) and
// prints the record as one compact JSON object in field order, secrets redacted.
#include <cerrno>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/config_error.hpp"
#include "config/project_reader.hpp"
#include "probe.hpp"

namespace kavo::probe {
namespace {

using Json = nlohmann::ordered_json;
constexpr const char* kRedacted = "<redacted>";

template <typename T, typename F>
Json optional_json(const std::optional<T>& value, F&& to_json) {
  return value ? to_json(*value) : Json(nullptr);
}

Json identity_json(const std::string& text) {
  return Json(text);
}

Json redacted_json(const std::optional<std::string>& secret) {
  return secret ? Json(kRedacted) : Json(nullptr);
}

Json yaml_json(const util::YamlValue& value) {
  // Sorted keys, as the value's own JSON form has them.
  return Json::parse(
      util::yaml_to_json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Json text_list_json(const std::vector<std::string>& list) {
  return Json(list);
}

Json text_map_json(const std::map<std::string, std::string>& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

Json policy_json(const config::PolicyConfig& p) {
  return Json{{"enabled", p.enabled},
              {"allow", p.allow},
              {"deny", p.deny},
              {"require_approval", p.require_approval}};
}

Json contracts_json(const config::ContractsConfig& c) {
  return Json{
      {"file_write", Json{{"allowed_dirs", c.file_write.allowed_dirs},
                          {"deny_patterns", c.file_write.deny_patterns}}},
      {"rate_limit", Json{{"shell_commands_per_minute", c.rate_limit.shell_commands_per_minute},
                          {"web_requests_per_minute", c.rate_limit.web_requests_per_minute}}}};
}

Json runtime_json(const config::RuntimeConfig& r) {
  const auto& s = r.shell;
  const auto& c = r.context;
  return Json{
      {"shell", Json{{"idle_timeout_seconds", s.idle_timeout_seconds},
                     {"max_sessions", s.max_sessions},
                     {"shell_path", s.shell_path},
                     {"interactive", s.interactive}}},
      {"context", Json{{"observation_window", c.observation_window},
                       {"soft_cap_chars", c.soft_cap_chars},
                       {"hard_cap_chars", c.hard_cap_chars},
                       {"min_tail_turns", c.min_tail_turns},
                       {"forget_after_turns",
                        c.forget_after_turns ? Json(*c.forget_after_turns) : Json(nullptr)}}}};
}

Json llm_json(const config::LlmConfig& l) {
  return Json{{"provider", l.provider},
              {"base_url", optional_json(l.base_url, identity_json)},
              {"model", l.model},
              {"api_key", redacted_json(l.api_key)}};
}

Json langfuse_json(const config::LangfuseConfig& l) {
  return Json{{"base_url", l.base_url},
              {"public_key", l.public_key},
              {"secret_key", kRedacted},
              {"batch_size", l.batch_size},
              {"flush_interval_secs", l.flush_interval_secs}};
}

Json mcp_server_json(const config::McpServerConfig& m) {
  Json env = Json::object();
  for (const auto& entry : m.env) env[entry.first] = kRedacted;
  Json restart(nullptr);
  if (m.restart) {
    restart = Json{
        {"max_restarts", m.restart->max_restarts ? Json(*m.restart->max_restarts) : Json(nullptr)},
        {"backoff_secs", m.restart->backoff_secs ? Json(*m.restart->backoff_secs) : Json(nullptr)}};
  }
  auto u64 = [](std::uint64_t v) { return Json(v); };
  return Json{
      {"name", m.name},
      {"command", m.command},
      {"env", env},
      {"allow", optional_json(m.allow, text_list_json)},
      {"deny", optional_json(m.deny, text_list_json)},
      {"requires_approval", m.requires_approval ? Json(*m.requires_approval) : Json(nullptr)},
      {"no_resume", optional_json(m.no_resume, text_list_json)},
      {"init_timeout_secs", optional_json(m.init_timeout_secs, u64)},
      {"call_timeout_secs", optional_json(m.call_timeout_secs, u64)},
      {"restart", restart},
      {"cwd", optional_json(m.cwd, identity_json)}};
}

Json value_list_json(const std::vector<util::YamlValue>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(yaml_json(v));
  return out;
}

Json project_json(const config::ProjectConfig& p) {
  Json servers = Json::array();
  for (const auto& server : p.mcp_servers) servers.push_back(mcp_server_json(server));
  Json services(nullptr);
  if (p.services) services = Json{{"langfuse", optional_json(p.services->langfuse, langfuse_json)}};
  return Json{
      {"name", p.name},
      {"schema_version", optional_json(p.schema_version, identity_json)},
      {"version", optional_json(p.version, identity_json)},
      {"variables", text_map_json(p.variables)},
      {"llm", optional_json(p.llm, llm_json)},
      {"defaults", Json{{"timeout_secs", p.defaults.timeout_secs},
                        {"max_iterations", p.defaults.max_iterations}}},
      {"policy", policy_json(p.policy)},
      {"contracts", contracts_json(p.contracts)},
      {"runtime", optional_json(p.runtime, runtime_json)},
      {"services", services},
      {"mcp_servers", servers},
      {"connectors", value_list_json(p.connectors)},
      {"outputs", value_list_json(p.outputs)},
      {"approvals", value_list_json(p.approvals)},
      {"default_approval_channel", optional_json(p.default_approval_channel, identity_json)},
      {"store", redacted_json(p.store)}};
}

int project_command(std::span<const std::string> args) {
  constexpr const char* kUsage = "project FILE";
  if (args.size() != 1) return usage_error(kUsage);
  const std::string& path = args[0];
  std::ifstream in(path, std::ios::binary);
  std::error_code open_error(errno, std::generic_category());
  std::stringstream buffer;
  if (in) buffer << in.rdbuf();
  if (!in || in.bad()) return fail(config::ConfigError::read_file(path, open_error).message());
  std::string text = buffer.str();
  auto project = config::parse_project_config(text);
  if (!project) {
    auto error = config::ConfigError::invalid_yaml(path, text, project.error());
    const auto& yaml = *error.get_if<config::ConfigError::InvalidYaml>();
    std::cerr << error.message() << "\n"
              << "message: " << yaml.message << "\n"
              << "span: " << yaml.span.offset << " " << yaml.span.length << "\n";
    return 1;
  }
  std::cout << project_json(*project).dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  return 0;
}

KAVO_PROBE_COMMAND("project", "project FILE", project_command);

}  // namespace
}  // namespace kavo::probe
