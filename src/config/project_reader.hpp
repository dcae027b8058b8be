// Reads `project.yml` (after its environment placeholders are filled) into a
// ProjectConfig. The error is the YAML reader's, with position and key path;
// the loader wraps it into ConfigError::invalid_yaml.
#pragma once

#include <expected>
#include <string_view>

#include "config/project_config.hpp"
#include "util/yaml/error.hpp"
#include "util/yaml/record_reader.hpp"

namespace kavo::config {

// Gives either a complete record or the error, never a partly filled record. Leave `unknown_keys`
// null when the list is not wanted; otherwise the vector must stay alive for the call.
[[nodiscard]] std::expected<ProjectConfig, util::YamlError> parse_project_config(
    std::string_view text, std::vector<std::string>* unknown_keys = nullptr);

// Like the readers below, resets `out` before reading, so earlier contents are lost even when the
// read fails. Use `out` only after checking the status.
[[nodiscard]] util::YamlStatus read_project_config(util::YamlRecordReader& reader,
                                                   util::YamlNodeId node, ProjectConfig& out);
[[nodiscard]] util::YamlStatus read_llm_config(util::YamlRecordReader& reader,
                                               util::YamlNodeId node, LlmConfig& out);
// Overlaying is not possible: keys missing from the node return to 30 and 10, not to what `out`
// held.
[[nodiscard]] util::YamlStatus read_defaults_config(util::YamlRecordReader& reader,
                                                    util::YamlNodeId node, DefaultsConfig& out);
[[nodiscard]] util::YamlStatus read_services_config(util::YamlRecordReader& reader,
                                                    util::YamlNodeId node, ServicesConfig& out);
// Also reached through read_services_config, when its `langfuse` key holds a record.
[[nodiscard]] util::YamlStatus read_langfuse_config(util::YamlRecordReader& reader,
                                                    util::YamlNodeId node, LangfuseConfig& out);
// Reads one list element, not the whole `mcp_servers` list.
[[nodiscard]] util::YamlStatus read_mcp_server_config(util::YamlRecordReader& reader,
                                                      util::YamlNodeId node, McpServerConfig& out);
[[nodiscard]] util::YamlStatus read_mcp_restart_config(util::YamlRecordReader& reader,
                                                       util::YamlNodeId node,
                                                       McpRestartConfig& out);

}  // namespace kavo::config
