/*
 * Turns a project directory into one cross-checked LoadedProject, or into the first ConfigError
 * met. project.yml is read first, because the template variables for the agent, pipeline and tool
 * files come from it. Those three directories follow, and each file in them takes the same path:
 * bounded read, UTF-8 check, placeholder substitution, YAML parse. Only when all files have loaded
 * are the known tool names gathered and the references and dependency cycles checked. Errors
 * travel up as std::expected values, and the public entry point also turns a failed allocation
 * into one.
 */
#include "config/loader.hpp"

#include <new>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "config/project_reader.hpp"
#include "util/file/read_bounded.hpp"
#include "util/text/utf8.hpp"

namespace kavo::config {
namespace {

namespace fs = std::filesystem;

// "a.yml" and "a.yaml" are selected; ".yml", "a.YML" and "a.yml.bak" are not.
bool is_yaml_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  return extension == "yml" || extension == "yaml";
}

// The selected files of root/<dir>, in the order the system lists them; a
// missing directory (or a plain file, or a dangling link) contributes nothing.
std::expected<std::vector<fs::path>, ConfigError> scan_directory(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::vector<fs::path>{};
  std::vector<fs::path> selected;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ConfigError::read_file(dir.string(), ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_yaml_name(it->path().filename().native())) selected.push_back(it->path());
  }
  // On a failure, increment turns the iterator into the end iterator, so a listing cut short
  // leaves the loop like a complete one. Only ec tells them apart; without this test a partly read
  // directory would load as a smaller project.
  if (ec) return std::unexpected(ConfigError::read_file(dir.string(), ec));
  return selected;
}

// Running out of memory while filling or parsing a file is that file's fault
// as far as the user can tell: it is reported for the file, and the process
// goes on. The parsed text is not copied into the error, which could fail again.
ConfigError out_of_memory(const std::string& path) {
  return ConfigError::invalid_yaml_at(path, {}, "out of memory", TextSpan{0, 0});
}

// Reads and substitutes one file, then hands the text to `read`.
template <typename Record, typename Substitute, typename Read>
std::expected<Record, ConfigError> load_file(const fs::path& path, const LoadLimits& limits,
                                             const Substitute& substitute, const Read& read,
                                             std::vector<UnknownKey>* unknown_keys) {
  const std::string name = path.string();
  auto raw = read_config_file(path, limits.max_file_bytes);
  if (!raw) return std::unexpected(std::move(raw.error()));
  try {
    auto text = substitute(*raw, name, limits.max_substituted_bytes);
    if (!text) return std::unexpected(std::move(text.error()));
    // clear() would keep the buffer; swapping with an empty temporary gives it back.
    std::string().swap(*raw);  // the parse may need the memory more
    // Ignored keys wait here until the parse has succeeded, so a file that fails adds nothing to
    // the caller's list. When the caller wants none, the reader gets a null list.
    std::vector<std::string> skipped;
    auto record = read(*text, unknown_keys ? &skipped : nullptr);
    // The parser saw the substituted text, so its error is paired with that text and not with the
    // file's raw bytes.
    if (!record) return std::unexpected(ConfigError::invalid_yaml(name, *text, record.error()));
    if (unknown_keys) {
      for (auto& key : skipped) unknown_keys->push_back({name, std::move(key)});
    }
    return std::move(*record);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory(name));
  }
}

// Loads every selected file of one directory into `records`, refusing a name
// that an earlier file of the same directory already defined.
template <typename Map, typename LoadOne>
std::expected<void, ConfigError> load_directory(const fs::path& dir, const char* kind, Map& records,
                                                const LoadOne& load_one) {
  auto files = scan_directory(dir);
  if (!files) return std::unexpected(std::move(files.error()));
  // Maps each record name to the file that defined it, so that a duplicate error can name both
  // files. Files x.yml and y.yml that both say `name: a` collide here, though their file names
  // differ. Which one counts as first follows the listing order.
  std::unordered_map<std::string, std::string> first_definition;
  for (const auto& path : *files) {
    auto record = load_one(path);
    if (!record) return std::unexpected(std::move(record.error()));
    std::string name = record->name;
    auto [it, inserted] = first_definition.emplace(name, path.string());
    if (!inserted) {
      return std::unexpected(
          ConfigError::duplicate(kind, std::move(name), it->second, path.string()));
    }
    records.emplace(std::move(name), std::move(*record));
  }
  return {};
}

std::expected<void, ConfigError> check_agent_tools(const AgentMap& agents,
                                                   const KnownTools& known) {
  for (const auto& [name, agent] : agents) {
    for (const auto& tool : agent.tools) {
      if (is_known_tool(known, tool)) continue;
      std::string hint = "known tools: ";
      bool first = true;
      for (const auto& known_name : known_tool_names(known)) {
        if (!first) hint += ", ";
        hint += known_name;
        first = false;
      }
      return std::unexpected(
          ConfigError::validation("agent `" + name + "` references unknown tool `" + tool + "`",
                                  std::move(hint), "agents/" + name + ".yml"));
    }
  }
  return {};
}

// Depth-first over depends_on, so that a cycle is reported as the path that
// closes it (a -> b for a and b depending on each other).
std::expected<void, ConfigError> check_cycles(const PipelineConfig& pipeline) {
  std::unordered_map<std::string_view, const std::vector<std::string>*> edges;
  for (const auto& step : pipeline.steps) edges[step.id] = &step.depends_on;
  // An id with no mark has not been reached yet, which is the third state. Finished ids are not
  // entered again, so a dependency shared by two steps is walked once and is not taken for a
  // cycle.
  enum class Mark { InProgress, Finished };
  std::unordered_map<std::string_view, Mark> marks;
  struct Frame {
    std::string_view id;
    std::size_t next = 0;  // next depends_on entry to examine
  };
  // An explicit stack in place of recursion, so the length of a dependency chain is not bounded by
  // the call stack. It holds the chain from the starting step to the current one.
  std::vector<Frame> path;
  std::unordered_map<std::string_view, std::size_t> position;  // of in-progress ids on the path
  static const std::vector<std::string> kNoEdges;

  for (const auto& step : pipeline.steps) {
    if (marks.contains(step.id)) continue;
    marks[step.id] = Mark::InProgress;
    position[step.id] = 0;
    path.push_back({step.id});
    while (!path.empty()) {
      Frame& top = path.back();
      auto edge_it = edges.find(top.id);
      // A dependency that names no step has no entry in `edges`; it counts as a step without
      // dependencies and finishes at once.
      const auto& deps = edge_it == edges.end() ? kNoEdges : *edge_it->second;
      if (top.next == deps.size()) {
        marks[top.id] = Mark::Finished;
        position.erase(top.id);
        path.pop_back();
        continue;
      }
      // The cursor moves on before the descent, so the frame later resumes at its next dependency.
      // `top` must not be used after the push_back below, which may reallocate `path` and leave it
      // dangling.
      const std::string_view entry = deps[top.next++];
      auto mark = marks.find(entry);
      if (mark == marks.end()) {
        marks[entry] = Mark::InProgress;
        position[entry] = path.size();
        path.push_back({entry});
      } else if (mark->second == Mark::InProgress) {
        std::vector<std::string> steps;
        // Only the part of the path from the repeated id on is the cycle. With a -> b, b -> c and
        // c -> b the path is a, b, c; b is met again at position 1, so b and c are reported and a,
        // which merely leads there, is not. A step depending on itself gives just that step.
        for (std::size_t i = position.at(entry); i < path.size(); ++i) {
          steps.emplace_back(path[i].id);
        }
        return std::unexpected(ConfigError::cycle(pipeline.name, std::move(steps)));
      }
    }
  }
  return {};
}

// The returned callable keeps a reference to `variables`, so the map must outlive it; `unset_env`
// is copied.
auto full_pass(const TemplateVariables& variables, UnsetEnv unset_env) {
  return [&variables, unset_env](std::string_view text, const std::string& file,
                                 std::size_t max_bytes) {
    return substitute_templates(text, variables, file, max_bytes, unset_env);
  };
}

auto env_pass(UnsetEnv unset_env) {
  return [unset_env](std::string_view text, const std::string& file, std::size_t max_bytes) {
    return substitute_env_templates(text, file, max_bytes, unset_env);
  };
}

}  // namespace

TemplateVariables template_variables_of(const ProjectConfig& config) {
  TemplateVariables variables(config.variables.begin(), config.variables.end());
  // Assigned after the user's entries have been copied, so these replace entries of the same name.
  // When no version is set, a user's own "project.version" stays.
  variables["project.name"] = config.name;
  if (config.version) variables["project.version"] = *config.version;
  return variables;
}

std::expected<std::string, ConfigError> read_config_file(const fs::path& path,
                                                         std::size_t max_bytes) {
  auto text = util::read_regular_file(path, max_bytes);
  if (!text) return std::unexpected(ConfigError::read_file(path.string(), text.error()));
  // Configuration files are text: bytes that are not UTF-8 fail like an unreadable file.
  if (!util::is_valid_utf8(*text)) {
    return std::unexpected(ConfigError::read_file(
        path.string(), std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return std::move(*text);
}

std::expected<PipelineConfig, ConfigError> load_pipeline_file(
    const fs::path& path, const TemplateVariables& variables, const LoadLimits& limits,
    std::vector<UnknownKey>* unknown_keys) {
  return load_file<PipelineConfig>(path, limits, full_pass(variables, limits.unset_env),
                                   read_pipeline_config, unknown_keys);
}

std::expected<LoadedProject, ConfigError> load_project(const fs::path& root) {
  // The temporary shared_ptr lives until this full expression ends, so the discovery cannot be
  // destroyed during the load, even if another one is installed meanwhile.
  return load_project(root, *python_tool_discovery());
}

namespace {

std::expected<LoadedProject, ConfigError> load_unguarded(const fs::path& root,
                                                         PythonToolDiscovery& python_tools,
                                                         const LoadLimits& limits) {
  LoadedProject project;
  auto config = load_file<ProjectConfig>(root / "project.yml", limits, env_pass(limits.unset_env),
                                         parse_project_config, &project.unknown_keys);
  if (!config) return std::unexpected(std::move(config.error()));
  project.config = std::move(*config);
  const TemplateVariables variables = template_variables_of(project.config);

  auto loaded = load_directory(root / "agents", "agent", project.agents, [&](const fs::path& p) {
    return load_file<AgentConfig>(p, limits, full_pass(variables, limits.unset_env),
                                  read_agent_config, &project.unknown_keys);
  });
  // Each directory is loaded only if the one before succeeded, so `loaded` still holds the first
  // error when it is tested after the last.
  if (loaded) {
    loaded =
        load_directory(root / "pipelines", "pipeline", project.pipelines, [&](const fs::path& p) {
          return load_pipeline_file(p, variables, limits, &project.unknown_keys);
        });
  }
  if (loaded) {
    loaded = load_directory(root / "tools", "tool", project.tools, [&](const fs::path& p) {
      return load_file<ToolConfig>(p, limits, full_pass(variables, limits.unset_env),
                                   read_tool_config, &project.unknown_keys);
    });
  }
  if (!loaded) return std::unexpected(std::move(loaded.error()));

  KnownTools known;
  for (const auto& [name, tool] : project.tools) known.declared_tools.push_back(name);
  // Discovery runs after all configuration files have loaded, so a faulty file is reported without
  // running it.
  known.python_tools = python_tools.discover_tool_names(root);
  for (const auto& server : project.config.mcp_servers) known.mcp_servers.push_back(server.name);

  if (auto checked = check_agent_tools(project.agents, known); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // PipelineMap is sorted, so with several faulty pipelines the first by name is reported,
  // whatever order their files were listed in. Each is validated before its cycles are looked for.
  for (const auto& [name, pipeline] : project.pipelines) {
    if (auto valid = validate_pipeline(pipeline, project.agents, known); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    if (auto acyclic = check_cycles(pipeline); !acyclic) {
      return std::unexpected(std::move(acyclic.error()));
    }
  }
  return project;
}

}  // namespace

std::expected<LoadedProject, ConfigError> load_project(const fs::path& root,
                                                       PythonToolDiscovery& python_tools,
                                                       const LoadLimits& limits) {
  // Each file reports its own allocation failures; this catches one anywhere
  // else (a listing, the checks), so that no input ends the process.
  try {
    return load_unguarded(root, python_tools, limits);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        ConfigError::read_file(root.native(), std::make_error_code(std::errc::not_enough_memory)));
  }
}

}  // namespace kavo::config
