#include "config/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "config/project_reader.hpp"
#include "util/text/utf8.hpp"

namespace kavo::config {
namespace {

namespace fs = std::filesystem;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Configuration files are text: bytes that are not UTF-8 fail like an unreadable file.
// Only regular files are read: opening a FIFO would wait for a writer forever, and
// a device such as /dev/zero never ends (O_NONBLOCK keeps the open itself from waiting).
std::expected<std::string, std::error_code> read_text(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  if (S_ISDIR(info.st_mode))
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!util::is_valid_utf8(text)) {
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return text;
}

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
  if (ec) return std::unexpected(ConfigError::read_file(dir.string(), ec));
  return selected;
}

// Reads and substitutes one file, then hands the text to `read`.
template <typename Record, typename Substitute, typename Read>
std::expected<Record, ConfigError> load_file(const fs::path& path, const Substitute& substitute,
                                             const Read& read) {
  const std::string name = path.string();
  auto raw = read_text(path);
  if (!raw) return std::unexpected(ConfigError::read_file(name, raw.error()));
  auto text = substitute(*raw, name);
  if (!text) return std::unexpected(std::move(text.error()));
  auto record = read(*text);
  if (!record) return std::unexpected(ConfigError::invalid_yaml(name, *text, record.error()));
  return std::move(*record);
}

// Loads every selected file of one directory into `records`, refusing a name
// that an earlier file of the same directory already defined.
template <typename Map, typename LoadOne>
std::expected<void, ConfigError> load_directory(const fs::path& dir, const char* kind, Map& records,
                                                const LoadOne& load_one) {
  auto files = scan_directory(dir);
  if (!files) return std::unexpected(std::move(files.error()));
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
  enum class Mark { InProgress, Finished };
  std::unordered_map<std::string_view, Mark> marks;
  struct Frame {
    std::string_view id;
    std::size_t next = 0;  // next depends_on entry to examine
  };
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
      const auto& deps = edge_it == edges.end() ? kNoEdges : *edge_it->second;
      if (top.next == deps.size()) {
        marks[top.id] = Mark::Finished;
        position.erase(top.id);
        path.pop_back();
        continue;
      }
      const std::string_view entry = deps[top.next++];
      auto mark = marks.find(entry);
      if (mark == marks.end()) {
        marks[entry] = Mark::InProgress;
        position[entry] = path.size();
        path.push_back({entry});
      } else if (mark->second == Mark::InProgress) {
        std::vector<std::string> steps;
        for (std::size_t i = position.at(entry); i < path.size(); ++i) {
          steps.emplace_back(path[i].id);
        }
        return std::unexpected(ConfigError::cycle(pipeline.name, std::move(steps)));
      }
    }
  }
  return {};
}

auto full_pass(const TemplateVariables& variables) {
  return [&variables](std::string_view text, const std::string& file) {
    return substitute_templates(text, variables, file);
  };
}

}  // namespace

TemplateVariables template_variables_of(const ProjectConfig& config) {
  TemplateVariables variables(config.variables.begin(), config.variables.end());
  variables["project.name"] = config.name;
  if (config.version) variables["project.version"] = *config.version;
  return variables;
}

std::expected<PipelineConfig, ConfigError> load_pipeline_file(const fs::path& path,
                                                              const TemplateVariables& variables) {
  return load_file<PipelineConfig>(path, full_pass(variables), read_pipeline_config);
}

std::expected<LoadedProject, ConfigError> load_project(const fs::path& root) {
  NoPythonTools none;
  return load_project(root, none);
}

std::expected<LoadedProject, ConfigError> load_project(const fs::path& root,
                                                       PythonToolDiscovery& python_tools) {
  LoadedProject project;
  auto config = load_file<ProjectConfig>(
      root / "project.yml",
      [](std::string_view text, const std::string& file) {
        return substitute_env_templates(text, file);
      },
      parse_project_config);
  if (!config) return std::unexpected(std::move(config.error()));
  project.config = std::move(*config);
  const TemplateVariables variables = template_variables_of(project.config);

  auto loaded = load_directory(root / "agents", "agent", project.agents, [&](const fs::path& p) {
    return load_file<AgentConfig>(p, full_pass(variables), read_agent_config);
  });
  if (loaded) {
    loaded = load_directory(root / "pipelines", "pipeline", project.pipelines,
                            [&](const fs::path& p) { return load_pipeline_file(p, variables); });
  }
  if (loaded) {
    loaded = load_directory(root / "tools", "tool", project.tools, [&](const fs::path& p) {
      return load_file<ToolConfig>(p, full_pass(variables), read_tool_config);
    });
  }
  if (!loaded) return std::unexpected(std::move(loaded.error()));

  KnownTools known;
  for (const auto& [name, tool] : project.tools) known.declared_tools.push_back(name);
  known.python_tools = python_tools.discover_tool_names(root);
  for (const auto& server : project.config.mcp_servers) known.mcp_servers.push_back(server.name);

  if (auto checked = check_agent_tools(project.agents, known); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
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

}  // namespace kavo::config
