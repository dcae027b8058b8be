/*
 * Writes small project directories to disk, loads them, and checks either the records of a good
 * project or the one error that ended the load. Many errors are compared by their whole one-line
 * text, so a change of wording, or of the order in which checks run, shows up here. The tests go
 * through load_project, which reads the files, fills placeholders and validates references between
 * records; the last test calls load_pipeline_file, which reads and fills a single pipeline without
 * those checks.
 */
#include "config/loader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "project_dir.hpp"

namespace kavo::config {
namespace {

namespace fs = std::filesystem;

// Answers with the given names whatever directory it is asked about, so a test can make a Python
// tool known without any Python file on disk.
class FixedPythonTools final : public PythonToolDiscovery {
 public:
  explicit FixedPythonTools(std::vector<std::string> names) : names_(std::move(names)) {}
  std::vector<std::string> discover_tool_names(const fs::path&) override { return names_; }

 private:
  std::vector<std::string> names_;
};

const std::string kProject = "name: demo\nversion: '1.2'\n";
const std::string kWriter = "name: writer\n";

// Each line in `steps` has to bring its own indent and line end, because the text is pasted in
// unchanged. `extra` follows the list and must start at column zero to become a top-level key, as
// `output: {step: zz}` does below.
std::string pipeline(const std::string& steps, const std::string& extra = "") {
  return "name: flow\nsteps:\n" + steps + extra;
}

TEST(Loader, LoadsAWholeProjectKeyedByRecordNames) {
  // Three entries under agents hold text that is no agent record, so the load succeeds only if
  // they are passed over. The extension match is therefore case-sensitive and looks at the end of
  // the name: `x.YML` and `x.yml.bak` both stay out.
  ProjectDir dir(
      {{"project.yml", kProject + "mcp_servers: [{name: github, command: [x]}]\n"},
       {"agents/a.yml", "name: writer\ntools: [mcp__github__search, fetch, py]\n"},
       {"agents/notes.txt", "ignored"},
       {"agents/x.YML", "ignored"},
       {"agents/x.yml.bak", "ignored"},
       {"pipelines/p.yaml", pipeline("  - {id: a, agent: writer, task: go}\n"
                                     "  - {id: b, tool: fetch, args: {q: '${steps.a.output}'}, "
                                     "depends_on: [a]}\n")},
       {"tools/fetch.yml",
        "name: fetch\ndescription: d\nparameters: {}\n"
        "implementation: {kind: http, method: GET, url: 'http://x/${args.q}'}\n"}});
  // No file under tools defines `py`, so the agent's reference to it is valid only through this
  // discovery.
  FixedPythonTools python({"py"});
  auto project = load_project(dir.root(), python);
  ASSERT_TRUE(project.has_value()) << project.error().message();
  EXPECT_EQ(project->config.name, "demo");
  EXPECT_TRUE(project->agents.contains("writer"));
  // The key is the `name` inside the file, `flow`, and not the file name p.yaml; the same holds
  // for the agent `writer` in a.yml.
  EXPECT_TRUE(project->pipelines.contains("flow"));
  EXPECT_TRUE(project->tools.contains("fetch"));

  // Without the Python tool the same project stops at the agent tool check.
  auto without_python = load_project(dir.root());
  ASSERT_FALSE(without_python.has_value());
  // The path in a validation error is built from the record's name: the agent lives in
  // agents/a.yml but is reported as agents/writer.yml.
  EXPECT_EQ(without_python.error().message(),
            "validation error in agents/writer.yml: agent `writer` references unknown tool `py`");
  // The hint lists the built-in tools first, then the project's own tools, then the MCP servers. A
  // server appears under its bare name, although agents refer to its tools in the form
  // `mcp__github__search`.
  EXPECT_EQ(without_python.error().get_if<ConfigError::Validation>()->hint,
            "known tools: execute_shell_command, write_file, read_file, write_memory, "
            "spawn_sub_agent, fetch, github");
}

// project.yml is the one file a project must have. Without any agents, pipelines or tools the load
// still succeeds and leaves the three maps empty.
TEST(Loader, EmptyProjectAndMissingProjectFile) {
  ProjectDir bare({{"project.yml", kProject}});
  auto project = load_project(bare.root());
  ASSERT_TRUE(project.has_value()) << project.error().message();
  EXPECT_TRUE(project->agents.empty() && project->pipelines.empty() && project->tools.empty());

  ProjectDir missing({});
  auto failed = load_project(missing.root());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "failed to read config file: " + missing.path("project.yml"));
}

// An empty project file has no position to point at, unlike one holding text.
TEST(Loader, MissingNameSpanOfEmptyAndCommentOnlyFiles) {
  struct Case {
    const char* text;
    TextSpan span;
  };
  const Case cases[] = {{"", {0, 0}}, {"# nothing\n", {0, 1}}};
  for (const Case& c : cases) {
    ProjectDir dir({{"project.yml", c.text}});
    auto failed = load_project(dir.root());
    ASSERT_FALSE(failed.has_value());
    const auto* yaml = failed.error().get_if<ConfigError::InvalidYaml>();
    ASSERT_NE(yaml, nullptr);
    // The expected text is exactly 20 characters long, so whatever follows it in the message is
    // left uncompared.
    EXPECT_EQ(yaml->message.substr(0, 20), "missing field `name`");
    EXPECT_EQ(yaml->span, c.span) << c.text;
  }
}

// Errors that print a full path need the {root} marker, since the directory differs from run to
// run. Validation errors print a path relative to the project and do without it.
struct FaultCase {
  const char* label;
  std::map<std::string, std::string> files;
  std::string message;  // the one-line text; "{root}" stands for the root path
};

std::string expand(std::string text, const std::string& root) {
  // The search starts again from the front after each replacement, so it ends only if `root` does
  // not itself contain the marker. The 6 is the length of "{root}".
  for (std::size_t at = text.find("{root}"); at != std::string::npos; at = text.find("{root}")) {
    text.replace(at, 6, root);
  }
  return text;
}

// Some rows hold two faults to fix the order of the checks. In "validation before the cycle check"
// step a depends on itself and the output names an unknown step; the output is reported, so
// references are checked before cycles.
TEST(Loader, FirstFaultEndsTheLoad) {
  // A cycle is printed as a path from a step to its dependency, without repeating the first step
  // at the end. For r -> x -> y -> z -> x the message is "x -> y -> z": r only leads into the
  // cycle and is dropped. This is narrower than the Cycle error of dag_levels, which also names
  // steps waiting on the cycle; here c depends on a and is still left out of "a -> b".
  const FaultCase cases[] = {
      {"empty agent file",
       {{"project.yml", kProject}, {"agents/x.yml", "# nothing\n"}},
       "invalid YAML in {root}/agents/x.yml"},
      {"directory named like a file",
       {{"project.yml", kProject}, {"tools/dir.yml/inner", "x"}},
       "failed to read config file: {root}/tools/dir.yml"},
      {"unresolved variable",
       {{"project.yml", kProject}, {"agents/a.yml", "name: a\nmodel: ${nope}\n"}},
       "unresolved template variable `${nope}` in {root}/agents/a.yml"},
      {"environment in project.yml",
       {{"project.yml", kProject + "llm: {provider: x, model: ${env.KAVO_LOADER_UNSET}}\n"}},
       "unresolved template variable `${env.KAVO_LOADER_UNSET}` in {root}/project.yml"},
      {"invalid project.yml", {{"project.yml", "name: [\n"}}, "invalid YAML in {root}/project.yml"},
      {"agent file named apart from its agent",
       {{"project.yml", kProject}, {"agents/assist.yaml", "name: writer\ntools: [ghost]\n"}},
       "validation error in agents/writer.yml: agent `writer` references unknown tool `ghost`"},
      {"unknown mcp server",
       {{"project.yml", kProject}, {"agents/a.yml", "name: a\ntools: [mcp__github__search]\n"}},
       "validation error in agents/a.yml: agent `a` references unknown tool "
       "`mcp__github__search`"},
      {"pipeline validation names the pipeline file",
       {{"project.yml", kProject},
        {"pipelines/other.yaml", pipeline("  - {id: a, agent: ghost, task: t}\n")}},
       "validation error in pipelines/flow.yml: step `a` references unknown agent `ghost`"},
      {"repeated step id",
       {{"project.yml", kProject},
        {"agents/w.yml", kWriter},
        {"pipelines/p.yml", pipeline("  - {id: a, agent: writer, task: t}\n"
                                     "  - {id: a, agent: writer, task: u}\n")}},
       "validation error in pipelines/flow.yml: duplicate step id `a`"},
      {"cycle as a path",
       {{"project.yml", kProject},
        {"agents/w.yml", kWriter},
        {"pipelines/p.yml", pipeline("  - {id: a, agent: writer, task: t, depends_on: [b]}\n"
                                     "  - {id: b, agent: writer, task: t, depends_on: [a]}\n"
                                     "  - {id: c, agent: writer, task: t, depends_on: [a]}\n")}},
       "cycle detected in pipeline `flow` steps: a -> b"},
      {"cycle deeper in the graph",
       {{"project.yml", kProject},
        {"agents/w.yml", kWriter},
        {"pipelines/p.yml", pipeline("  - {id: r, agent: writer, task: t, depends_on: [x]}\n"
                                     "  - {id: x, agent: writer, task: t, depends_on: [y]}\n"
                                     "  - {id: y, agent: writer, task: t, depends_on: [z]}\n"
                                     "  - {id: z, agent: writer, task: t, depends_on: [x]}\n")}},
       "cycle detected in pipeline `flow` steps: x -> y -> z"},
      {"self dependency",
       {{"project.yml", kProject},
        {"agents/w.yml", kWriter},
        {"pipelines/p.yml", pipeline("  - {id: a, agent: writer, task: t, depends_on: [a]}\n")}},
       "cycle detected in pipeline `flow` steps: a"},
      {"validation before the cycle check",
       {{"project.yml", kProject},
        {"agents/w.yml", kWriter},
        {"pipelines/p.yml", pipeline("  - {id: a, agent: writer, task: t, depends_on: [a]}\n",
                                     "output: {step: zz}\n")}},
       "validation error in pipelines/flow.yml: output references unknown step `zz`"},
      {"huge placeholder",
       {{"project.yml", kProject},
        {"agents/a.yml", "name: a\nmodel: ${" + std::string(300'000, 'k') + "}\n"}},
       "unresolved template variable `${" + std::string(300'000, 'k') +
           "}` in {root}/agents/a.yml"},
  };
  // A value inherited from the caller's environment would resolve the placeholder and turn the
  // "environment in project.yml" row into a successful load.
  unsetenv("KAVO_LOADER_UNSET");
  for (const auto& c : cases) {
    ProjectDir dir(c.files);
    auto result = load_project(dir.root());
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error().message(), expand(c.message, dir.root().string())) << c.label;
  }
}

// Entries that are not regular files fail as unreadable instead of blocking on a
// FIFO without writer or reading a device that never ends.
TEST(Loader, SpecialFilesFailAsUnreadable) {
  struct SpecialCase {
    const char* label;
    std::string entry;  // relative path of the special entry
    bool fifo;          // otherwise a link to /dev/zero
  };
  const SpecialCase cases[] = {
      {"fifo agent", "agents/f.yml", true},
      {"fifo project.yml", "project.yml", true},
      {"endless device as tool", "tools/z.yml", false},
  };
  for (const auto& c : cases) {
    // The two text files exist only to create the agents and tools directories, because neither
    // mkfifo nor create_symlink makes parent directories. Their .txt extension keeps them out of
    // the load.
    ProjectDir dir({{"agents/keep.txt", ""}, {"tools/keep.txt", ""}});
    // When the special entry is project.yml itself, the path must stay free, since mkfifo fails on
    // a name that already exists.
    if (c.entry != "project.yml") dir.write("project.yml", kProject);
    const std::string path = dir.path(c.entry);
    if (c.fifo) {
      // Mode 0600 lets the owner read the FIFO, so the expected failure comes from the kind of
      // file and not from missing permission.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << c.label;
    } else {
      fs::create_symlink("/dev/zero", path);
    }
    auto result = load_project(dir.root());
    ASSERT_FALSE(result.has_value()) << c.label;
    // For the device row this is the path of the link inside the project, not /dev/zero.
    EXPECT_EQ(result.error().message(), "failed to read config file: " + path) << c.label;
  }
}

// Both extensions feed the same set of agents, so a.yml and a.yaml collide through the name
// `writer` they share. The tool in t.yml carries that name as well, yet the error has to name the
// two agent files.
TEST(Loader, DuplicateNamesAcrossYmlAndYaml) {
  ProjectDir dir({{"project.yml", kProject},
                  {"agents/a.yml", kWriter},
                  {"agents/a.yaml", kWriter},
                  {"tools/t.yml",
                   "name: writer\ndescription: d\nparameters:\n"
                   "implementation: [shell, x]\n"}});
  auto result = load_project(dir.root());
  ASSERT_FALSE(result.has_value());
  const auto* duplicate = result.error().get_if<ConfigError::Duplicate>();
  ASSERT_NE(duplicate, nullptr) << result.error().message();
  EXPECT_EQ(duplicate->kind, "agent");
  EXPECT_EQ(duplicate->name, "writer");
  // Which file came first is the system's listing order.
  std::vector<std::string> paths = {duplicate->first, duplicate->second};
  // Sorting makes the comparison independent of the listing order; "a.yaml" comes before "a.yml"
  // because 'a' sorts before 'm'.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{dir.path("agents/a.yaml"), dir.path("agents/a.yml")}));
}

// Which placeholders are filled depends on the file. In project.yml only the environment ones are;
// an agent file also gets the project's variables and its `project.` values, while `${inputs.x}`
// is left as it stands. Blanks inside the braces are trimmed, and a placeholder in a YAML comment
// is not looked up, so the undefined one at the end does no harm.
TEST(Loader, TemplatesPerFileKind) {
  setenv("KAVO_LOADER_MODEL", "m-1", 1);
  ProjectDir dir({{"project.yml",
                   "name: demo\nllm: {provider: p, model: '${env.KAVO_LOADER_MODEL}'}\n"
                   "variables: {greeting: hi, project.name: shadowed, lit: '${project.name}'}\n"},
                  {"agents/a.yml",
                   "name: a\nmodel: ${ env.KAVO_LOADER_MODEL }\n"
                   "system_prompt: '${greeting} ${project.name} ${lit} ${inputs.x}'\n"
                   "# ${not_defined_but_commented}\n"}});
  auto project = load_project(dir.root());
  ASSERT_TRUE(project.has_value()) << project.error().message();
  EXPECT_EQ(project->config.llm->model, "m-1");
  // project.yml keeps its own ${project.name} literally; the value is never rescanned.
  EXPECT_EQ(project->config.variables.at("lit"), "${project.name}");
  const auto& agent = project->agents.at("a");
  EXPECT_EQ(agent.model, "m-1");
  // Traced by part: `${greeting}` gives hi; `${project.name}` gives demo, because the real project
  // name wins over the variable of the same name set to `shadowed`; `${lit}` gives its stored
  // text, which is not filled a second time.
  EXPECT_EQ(agent.system_prompt, "hi demo ${project.name} ${inputs.x}");

  // This project.yml has no `version`, unlike kProject. The placeholder is then an unresolved
  // variable and does not turn into an empty text.
  dir.write("agents/b.yml", "name: b\nmodel: ${project.version}\n");
  auto no_version = load_project(dir.root());
  // Cleared before the next assertion, which leaves the test early when it fails.
  unsetenv("KAVO_LOADER_MODEL");
  ASSERT_FALSE(no_version.has_value());
  EXPECT_EQ(no_version.error().message(),
            "unresolved template variable `${project.version}` in " + dir.path("agents/b.yml"));
}

// Both pipelines name an agent that exists nowhere, and q.yml also has a step that depends on
// itself. load_project would refuse either one; reading the file alone accepts them.
TEST(Loader, PipelineFileAloneDoesNotValidate) {
  ProjectDir dir({{"p.yml", pipeline("  - {id: a, agent: ghost, task: '${project.name}'}\n")},
                  {"q.yml", pipeline("  - {id: a, agent: ghost, task: t, depends_on: [a]}\n")}});
  // The variables come solely from the caller here. With an empty map even `${project.name}` is
  // unresolved, since no project.yml is consulted.
  auto unresolved = load_pipeline_file(dir.root() / "p.yml", {});
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().message(),
            "unresolved template variable `${project.name}` in " + dir.path("p.yml"));
  auto filled = load_pipeline_file(dir.root() / "p.yml", {{"project.name", "demo"}});
  ASSERT_TRUE(filled.has_value()) << filled.error().message();
  EXPECT_EQ(std::get<AgentStep>(filled->steps[0].kind).task, "demo");
  EXPECT_TRUE(load_pipeline_file(dir.root() / "q.yml", {}).has_value());
  auto missing = load_pipeline_file(dir.root() / "none.yml", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to read config file: " + dir.path("none.yml"));
}

}  // namespace
}  // namespace kavo::config
