/*
 * Turns the text of a project file into typed records, one reader function for each record.
 * parse_project_config opens the document and hands its root to read_project_config, which passes
 * nested sections on to the smaller readers. Each reader resets its output, then gives the record
 * reader a key table and a callback; the callback gets a key's position in that table and stores
 * the value in the matching member. A failing status travels back up unchanged, and unfinished
 * output is dropped by parse_project_config.
 */
#include "config/project_reader.hpp"

#include "config/settings_reader.hpp"

namespace kavo::config {

using util::YamlField;
using util::YamlNodeId;
using util::YamlRecordReader;
using util::YamlStatus;

namespace {

// Reads each element of a plugin section as a YAML value, left for the
// section's registry to interpret when the runtime is built.
YamlStatus read_value_list(YamlRecordReader& r, YamlNodeId node,
                           std::vector<util::YamlValue>& out) {
  // Elements may have any shape, since YamlValue fixes no fields; the lambda only adapts
  // read_value to the element callback that read_list expects.
  return r.read_list(
      node, out, [&](YamlNodeId element, util::YamlValue& v) { return r.read_value(element, v); });
}

}  // namespace

YamlStatus read_llm_config(YamlRecordReader& r, YamlNodeId node, LlmConfig& out) {
  // The position in this table is the number the switch receives: `base_url` is entry 1 and so
  // lands in case 1. Reordering or inserting a key means renumbering the cases, and the compiler
  // will not notice a mismatch.
  static constexpr YamlField kFields[] = {
      {"provider", true}, {"base_url"}, {"model", true}, {"api_key"}};
  // Clears values left from an earlier read, so a key missing from the file ends up unset rather
  // than stale.
  out = LlmConfig{};
  return r.read_record(node, "struct LlmConfig", kFields,
                       [&](std::size_t field, YamlNodeId value) -> YamlStatus {
                         switch (field) {
                           case 0:
                             return r.read_text(value, out.provider);
                           case 1:
                             return r.read_optional_text(value, out.base_url);
                           case 2:
                             return r.read_text(value, out.model);
                           // Stands for entry 3, `api_key`. A key appended to the table without
                           // its own case would also arrive here and overwrite the API key.
                           default:
                             return r.read_optional_text(value, out.api_key);
                         }
                       });
}

YamlStatus read_defaults_config(YamlRecordReader& r, YamlNodeId node, DefaultsConfig& out) {
  static constexpr YamlField kFields[] = {{"timeout_secs"}, {"max_iterations"}};
  // Restores 30 seconds and 10 iterations before reading; neither key is flagged in the table, so
  // an empty mapping leaves exactly these values.
  out = DefaultsConfig{};
  return r.read_record(node, "struct DefaultsConfig", kFields,
                       [&](std::size_t field, YamlNodeId value) -> YamlStatus {
                         // Two entries need only one test: 0 is `timeout_secs`, and whatever
                         // remains is `max_iterations`. A third key would need a real switch.
                         if (field == 0) return r.read_u64(value, out.timeout_secs);
                         return r.read_size(value, out.max_iterations);
                       });
}

YamlStatus read_langfuse_config(YamlRecordReader& r, YamlNodeId node, LangfuseConfig& out) {
  static constexpr YamlField kFields[] = {{"base_url"},
                                          {"public_key", true},
                                          {"secret_key", true},
                                          {"batch_size"},
                                          {"flush_interval_secs"}};
  // Puts back the hosted base URL, the batch size of 10 and the interval of 5 seconds, which stand
  // unless the file overrides them. The two keys become empty strings, which is why their table
  // entries are flagged.
  out = LangfuseConfig{};
  return r.read_record(node, "struct LangfuseConfig", kFields,
                       [&](std::size_t field, YamlNodeId value) -> YamlStatus {
                         switch (field) {
                           case 0:
                             // Uses the plain text reader although the key may be omitted: the
                             // member is a string with a default, not an optional, and an omitted
                             // key never reaches this case.
                             return r.read_text(value, out.base_url);
                           case 1:
                             return r.read_text(value, out.public_key);
                           case 2:
                             return r.read_text(value, out.secret_key);
                           case 3:
                             return r.read_size(value, out.batch_size);
                           // Entry 4, `flush_interval_secs`.
                           default:
                             return r.read_u64(value, out.flush_interval_secs);
                         }
                       });
}

YamlStatus read_services_config(YamlRecordReader& r, YamlNodeId node, ServicesConfig& out) {
  static constexpr YamlField kFields[] = {{"langfuse"}};
  out = ServicesConfig{};
  // The callback ignores the position because the table has a single key; adding a second service
  // requires dispatching on it, or both would be read as `langfuse`.
  return r.read_record(
      node, "struct ServicesConfig", kFields, [&](std::size_t, YamlNodeId value) -> YamlStatus {
        // read_optional deals with the optional and calls the lambda with a plain LangfuseConfig,
        // so read_langfuse_config need not know that its section may be absent.
        return r.read_optional(value, out.langfuse, [&](YamlNodeId n, LangfuseConfig& v) {
          return read_langfuse_config(r, n, v);
        });
      });
}

YamlStatus read_mcp_restart_config(YamlRecordReader& r, YamlNodeId node, McpRestartConfig& out) {
  static constexpr YamlField kFields[] = {{"max_restarts"}, {"backoff_secs"}};
  out = McpRestartConfig{};
  return r.read_record(
      node, "struct McpRestartConfig", kFields,
      [&](std::size_t field, YamlNodeId value) -> YamlStatus {
        // Entry 0 goes through the 32-bit reader to match the member's type; entry 1 falls through
        // to the list below.
        if (field == 0) {
          return r.read_optional(value, out.max_restarts,
                                 [&](YamlNodeId n, std::uint32_t& v) { return r.read_u32(n, v); });
        }
        // Three layers nest here: the optional, the list inside it, and a 64-bit read for each
        // element. So `backoff_secs: [1, 5]` becomes an engaged optional holding 1 and 5, in that
        // order.
        return r.read_optional(
            value, out.backoff_secs, [&](YamlNodeId n, std::vector<std::uint64_t>& list) {
              return r.read_list(n, list,
                                 [&](YamlNodeId e, std::uint64_t& v) { return r.read_u64(e, v); });
            });
      });
}

YamlStatus read_mcp_server_config(YamlRecordReader& r, YamlNodeId node, McpServerConfig& out) {
  static constexpr YamlField kFields[] = {{"name", true},
                                          {"command", true},
                                          {"env"},
                                          {"allow"},
                                          {"deny"},
                                          {"requires_approval"},
                                          {"no_resume"},
                                          {"init_timeout_secs"},
                                          {"call_timeout_secs"},
                                          {"restart"},
                                          {"cwd"}};
  // Needed for list elements too: each server starts from an empty record, so nothing carries over
  // from one entry to the next.
  out = McpServerConfig{};
  // Shared by both timeout cases; it wraps the member function so that read_optional can call it
  // with a node and a plain integer.
  auto read_u64 = [&](YamlNodeId n, std::uint64_t& v) { return r.read_u64(n, v); };
  return r.read_record(
      node, "struct McpServerConfig", kFields,
      [&](std::size_t field, YamlNodeId value) -> YamlStatus {
        switch (field) {
          case 0:
            return r.read_text(value, out.name);
          case 1:
            // `command` is a list of strings, one per argument, not a single command line to be
            // split.
            return r.read_text_list(value, out.command);
          case 2:
            return r.read_text_map(value, out.env);
          case 3:
            return r.read_optional_text_list(value, out.allow);
          case 4:
            return r.read_optional_text_list(value, out.deny);
          case 5:
            return r.read_optional(value, out.requires_approval,
                                   [&](YamlNodeId n, bool& v) { return r.read_bool(n, v); });
          case 6:
            return r.read_optional_text_list(value, out.no_resume);
          case 7:
            return r.read_optional(value, out.init_timeout_secs, read_u64);
          case 8:
            return r.read_optional(value, out.call_timeout_secs, read_u64);
          case 9:
            return r.read_optional(value, out.restart, [&](YamlNodeId n, McpRestartConfig& v) {
              return read_mcp_restart_config(r, n, v);
            });
          // Entry 10, `cwd`; give any key added after it a case of its own.
          default:
            return r.read_optional_text(value, out.cwd);
        }
      });
}

YamlStatus read_project_config(YamlRecordReader& r, YamlNodeId node, ProjectConfig& out) {
  // Sixteen entries numbered 0 to 15, with `store` as 15 in the default branch. Only `name` is
  // flagged, so a file with nothing but a name is read with the record's defaults.
  static constexpr YamlField kFields[] = {{"name", true},
                                          {"schema_version"},
                                          {"version"},
                                          {"variables"},
                                          {"llm"},
                                          {"defaults"},
                                          {"policy"},
                                          {"contracts"},
                                          {"runtime"},
                                          {"services"},
                                          {"mcp_servers"},
                                          {"connectors"},
                                          {"outputs"},
                                          {"approvals"},
                                          {"default_approval_channel"},
                                          {"store"}};
  // Also resets the nested records, so an omitted `defaults:` section still yields 30 seconds and
  // 10 iterations although read_defaults_config is not called.
  out = ProjectConfig{};
  return r.read_record(
      node, "struct ProjectConfig", kFields,
      [&](std::size_t field, YamlNodeId value) -> YamlStatus {
        switch (field) {
          case 0:
            return r.read_text(value, out.name);
          case 1:
            return r.read_optional_text(value, out.schema_version);
          case 2:
            return r.read_optional_text(value, out.version);
          case 3:
            return r.read_text_map(value, out.variables);
          case 4:
            // The optional wrapper keeps an omitted `llm:` apart from one that was read; `runtime`
            // and `services` follow the same pattern.
            return r.read_optional(value, out.llm, [&](YamlNodeId n, LlmConfig& v) {
              return read_llm_config(r, n, v);
            });
          case 5:
            // No optional wrapper here or in the next two cases, because these members are plain
            // records: the reader writes straight into `out`.
            return read_defaults_config(r, value, out.defaults);
          case 6:
            return read_policy_config(r, value, out.policy);
          case 7:
            return read_contracts_config(r, value, out.contracts);
          case 8:
            return r.read_optional(value, out.runtime, [&](YamlNodeId n, RuntimeConfig& v) {
              return read_runtime_config(r, n, v);
            });
          case 9:
            return r.read_optional(value, out.services, [&](YamlNodeId n, ServicesConfig& v) {
              return read_services_config(r, n, v);
            });
          case 10:
            // Each element is read into its own McpServerConfig in file order. Names are not
            // compared with each other here, so two entries with the same name both stay in the
            // list.
            return r.read_list(value, out.mcp_servers, [&](YamlNodeId n, McpServerConfig& v) {
              return read_mcp_server_config(r, n, v);
            });
          case 11:
            return read_value_list(r, value, out.connectors);
          case 12:
            return read_value_list(r, value, out.outputs);
          case 13:
            return read_value_list(r, value, out.approvals);
          case 14:
            return r.read_optional_text(value, out.default_approval_channel);
          default:
            return r.read_optional_text(value, out.store);
        }
      });
}

std::expected<ProjectConfig, util::YamlError> parse_project_config(
    std::string_view text, std::vector<std::string>* unknown_keys) {
  // Lives outside the callback, which fills it by reference, so it must outlast the
  // read_yaml_document call.
  ProjectConfig config;
  auto status = util::read_yaml_document(
      text,
      [&](YamlRecordReader& r, YamlNodeId root) { return read_project_config(r, root, config); },
      {}, unknown_keys);
  // Checked before `config` is returned, since a failed read may have filled only part of it.
  if (!status) return std::unexpected(std::move(status.error()));
  return config;
}

}  // namespace kavo::config
