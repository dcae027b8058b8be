// Loading a project directory: project.yml, agents/, pipelines/ and tools/ into
// typed, cross-checked records. Synchronous; reads every file on every call and
// stops at the first fault.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/agent.hpp"
#include "config/config_error.hpp"
#include "config/pipeline.hpp"
#include "config/project_config.hpp"
#include "config/template.hpp"
#include "config/tool.hpp"
#include "config/validate.hpp"
#include "llm/tool_definition.hpp"

namespace kavo::engine::tools {
class PythonCallable;  // the Python bindings' handle of a tool function
}  // namespace kavo::engine::tools

namespace kavo::config {

using PipelineMap = std::map<std::string, PipelineConfig, std::less<>>;
using ToolMap = std::map<std::string, ToolConfig, std::less<>>;

// What one load may read and build. A configuration file is small; a larger
// one is refused before it is read, and placeholders may not fill a file's
// text past the alias budget.
struct LoadLimits {
  std::size_t max_file_bytes = 16u << 20;
  std::size_t max_substituted_bytes = kMaxSubstitutedBytes;
  // A load that only looks at the project (a resume plan) may leave a
  // placeholder of an unset variable as written.
  UnsetEnv unset_env = UnsetEnv::Fail;
};

// A key that no field of its record declares: it is ignored, and the command
// line warns about it (a misspelt `policy:` would otherwise switch a policy
// off without a word). `key` is its path in the file, "llm.modle".
struct UnknownKey {
  std::string file;
  std::string key;
};

// Keyed by each record's own `name`, not by its file's name.
struct LoadedProject {
  ProjectConfig config;
  AgentMap agents;
  PipelineMap pipelines;
  ToolMap tools;
  // In the order the files were read.
  std::vector<UnknownKey> unknown_keys;
};

// A Python tool as discovery found it in a tools/*.py file.
struct DiscoveredPythonTool {
  std::string name;
  std::filesystem::path source_path;  // the file it came from
  llm::ToolDefinition definition;
  bool requires_approval = false;
  bool no_resume = false;
  std::optional<std::string> intention;  // the tool's own intention label, if it gave one
  // The function to call, owned by the Python side; the engine only keeps it alive.
  std::shared_ptr<engine::tools::PythonCallable> callable;
};

// A tools/*.py file that could not be read, imported or inspected.
struct PythonToolProblem {
  std::filesystem::path file;
  std::string message;
};

struct PythonToolsFound {
  std::vector<DiscoveredPythonTool> tools;  // files in name order, tools in file order
  std::vector<PythonToolProblem> problems;
};

// Finds the Python tools of a project's tools/*.py. The loader needs only their
// names; a file that fails to load contributes none and never stops a load.
// The Python bindings provide the real one; without an interpreter there are none.
class PythonToolDiscovery {
 public:
  virtual ~PythonToolDiscovery() = default;
  // Tool names in the order found.
  virtual std::vector<std::string> discover_tool_names(const std::filesystem::path& root) = 0;
  // The whole records, for the runtime's catalogue.
  virtual PythonToolsFound discover_tools(const std::filesystem::path& root) { return {}; }
};

class NoPythonTools final : public PythonToolDiscovery {
 public:
  std::vector<std::string> discover_tool_names(const std::filesystem::path&) override { return {}; }
};

// The process's discovery. The Python module installs its interpreter's once,
// while it is being imported, before any project is loaded; a process without
// an interpreter (the probe, the C++ tests) keeps NoPythonTools.
void install_python_tool_discovery(std::shared_ptr<PythonToolDiscovery> discovery);
[[nodiscard]] std::shared_ptr<PythonToolDiscovery> python_tool_discovery();

// With the process's discovery.
[[nodiscard]] std::expected<LoadedProject, ConfigError> load_project(
    const std::filesystem::path& root);
[[nodiscard]] std::expected<LoadedProject, ConfigError> load_project(
    const std::filesystem::path& root, PythonToolDiscovery& python_tools,
    const LoadLimits& limits = {});

// Reads, fills and parses one pipeline file without validating it.
// With `unknown_keys`, the keys the file's records ignore are added there.
[[nodiscard]] std::expected<PipelineConfig, ConfigError> load_pipeline_file(
    const std::filesystem::path& path, const TemplateVariables& variables,
    const LoadLimits& limits = {}, std::vector<UnknownKey>* unknown_keys = nullptr);

// Reads one configuration file as the loader reads every file: a regular file
// of at most `max_bytes` bytes holding UTF-8 text. Failure is ReadFile naming
// `path`, with the reason (for a large file "larger than 16 MiB") in `source`.
[[nodiscard]] std::expected<std::string, ConfigError> read_config_file(
    const std::filesystem::path& path, std::size_t max_bytes = LoadLimits{}.max_file_bytes);

// The template variables of agent, pipeline and tool files: `variables:`, then
// "project.name" and (when set) "project.version", which win over user entries.
TemplateVariables template_variables_of(const ProjectConfig& config);

}  // namespace kavo::config
