/*
 * Builds a Runtime from small in-memory projects and checks what comes out or which error stops
 * the build. The fixture's build() runs the builder's coroutine to its end and hands back the
 * result. Tests change a basic project, or inject a store, bus, provider or Python discovery into
 * the builder before that call. They cover the order in which faults are found, where the store is
 * opened, the defaults, and name collisions in the tool catalogue.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "events/store/factory.hpp"
#include "runtime/runtime_fixture.hpp"

namespace kavo::runtime {
namespace {

namespace fs = std::filesystem;

// Hands out the Python tools it was given, whatever the root.
class FakePythonTools final : public config::PythonToolDiscovery {
 public:
  explicit FakePythonTools(std::vector<config::DiscoveredPythonTool> tools)
      : tools_(std::move(tools)) {}
  std::vector<std::string> discover_tool_names(const fs::path&) override {
    std::vector<std::string> names;
    for (const auto& t : tools_) names.push_back(t.name);
    return names;
  }
  config::PythonToolsFound discover_tools(const fs::path&) override {
    // Every result also reports one file that failed to load. Builds using this fake are still
    // expected to succeed, so a broken Python file must not stop a build.
    return {tools_, {{"tools/broken.py", "SyntaxError"}}};
  }

 private:
  std::vector<config::DiscoveredPythonTool> tools_;
};

// no_resume is set so that a test can see the flag arrive in the catalogue. The file path matters
// as well, since collision errors quote it.
config::DiscoveredPythonTool python_tool(std::string name, std::string file) {
  config::DiscoveredPythonTool t;
  t.name = name;
  t.source_path = file;
  t.definition = {name, "py", nlohmann::json::object()};
  t.no_resume = true;
  return t;
}

config::ToolConfig shell_tool(std::string name) {
  config::ToolConfig t;
  t.name = name;
  t.description = "d";
  t.parameters = nlohmann::json::object();
  t.implementation.value = config::ShellImplementation{"echo", {}};
  return t;
}

// The agent step makes a provider necessary. No test project defines the agent "a", and a build
// with this pipeline is still expected to succeed, so building does not look the agent up.
config::PipelineConfig agent_pipeline() {
  config::PipelineConfig p;
  p.name = "p";
  p.steps.push_back({"s1", {}, std::nullopt, std::nullopt, config::AgentStep{"a", "t"}});
  return p;
}

class RuntimeBuildTest : public testing::StoreBusFixture {
 public:
  config::LoadedProject project() {
    config::LoadedProject p;
    p.config.name = "demo";
    // An openai provider can be made without a key, so the basic project builds without
    // credentials.
    p.config.llm = config::LlmConfig{"openai", std::nullopt, "m", std::nullopt};
    return p;
  }

  // Takes the builder by value because building consumes it. The lambda captures the parameters by
  // reference, so the coroutine has to finish inside this call, which it does as run() returns its
  // result.
  std::expected<Runtime, std::string> build(RuntimeBuilder builder, McpInput mcp = {}) {
    return run([&]() -> boost::asio::awaitable<std::expected<Runtime, std::string>> {
      co_return std::move(builder).build(std::move(mcp), runtime_.executor());
    }());
  }

  // The folder is not created here, so its existence after a build shows whether the build wrote
  // to disk.
  fs::path root() { return dir_ / "proj"; }
};

// Every project here has two faults, and the error must be that of the first one. The neighbouring
// pairs chain the order store, LLM, declarative tools, MCP, Python, and the last pair joins its
// two ends. Moving a step of the build changes which message a user sees and fails here.
TEST_F(RuntimeBuildTest, TheEarlierOfTwoFaultsIsReported) {
  enum Fault { Store, Llm, Declarative, Mcp, Python };
  auto apply = [&](Fault f, config::LoadedProject& p, McpInput& mcp,
                   std::vector<config::DiscoveredPythonTool>& py) {
    switch (f) {
      case Store:
        p.config.store = "ftp://nowhere";
        break;
      case Llm:
        // Needs the config that project() fills in. The project has no pipelines, so an unknown
        // provider is refused even when no step would use it.
        p.config.llm->provider = "gpt";
        break;
      case Declarative:
        // Takes the name of a built-in tool, which a declarative tool may not replace.
        p.tools.emplace("read_file", shell_tool("read_file"));
        break;
      case Mcp:
        // The server has no tools at all, so the error has to come from the check of its own name.
        mcp.server_tools["a__b"] = {};
        break;
      case Python:
        py.push_back(python_tool("write_file", "/p/tools/w.py"));
        break;
    }
  };
  // Only beginnings are compared, because some messages go on with details that are not the point
  // here.
  const std::map<Fault, std::string> prefix = {
      {Store, "project.store: "},
      {Llm, "failed to create LLM provider: "},
      {Declarative, "tool catalog error: declarative tool 'read_file' collides"},
      {Mcp, "mcp catalog error: mcp server name: segment 'a__b' contains '__'"},
      {Python,
       "python catalog error: python tool 'write_file' (from /p/tools/w.py) collides "
       "with an existing tool"},
  };
  const std::pair<Fault, Fault> pairs[] = {
      {Store, Llm}, {Llm, Declarative}, {Declarative, Mcp}, {Mcp, Python}, {Store, Python}};
  for (const auto& [first, second] : pairs) {
    auto p = project();
    McpInput mcp;
    std::vector<config::DiscoveredPythonTool> py;
    apply(first, p, mcp, py);
    apply(second, p, mcp, py);
    RuntimeBuilder builder(std::move(p), root(), connectors::RouterInProcess::Absent);
    builder.python_tools = std::make_shared<FakePythonTools>(py);
    auto built = build(std::move(builder), std::move(mcp));
    ASSERT_FALSE(built.has_value()) << first << "," << second;
    EXPECT_TRUE(built.error().starts_with(prefix.at(first))) << built.error();
  }
}

TEST_F(RuntimeBuildTest, StoreSettings) {
  // A Postgres address is refused without showing its password.
  auto p = project();
  p.config.store = "postgres://user:s3cret@db:5432/kavo";
  auto pg = build(RuntimeBuilder(std::move(p), root(), connectors::RouterInProcess::Absent));
  ASSERT_FALSE(pg.has_value());
  // The user name is gone from the address along with the password: "user:s3cret@db:5432" is shown
  // as "db:5432".
  EXPECT_EQ(pg.error(),
            "project.store backend Postgres { url: \"postgres://db:5432/kavo\" } requires async "
            "open — call RuntimeBuilder::build_async or inject a pre-built store");

  // Missing ancestors are made; the runtime folder is private to its owner.
  p = project();
  // A relative sqlite path is taken from the project root, not from the working directory, as the
  // check below shows.
  p.config.store = "sqlite:deep/er/events.db";
  ASSERT_TRUE(
      build(RuntimeBuilder(std::move(p), root(), connectors::RouterInProcess::Absent)).has_value());
  EXPECT_TRUE(fs::exists(root() / "deep/er/events.db"));
  // This project names no store, so the default place under .kavo is used.
  ASSERT_TRUE(
      build(RuntimeBuilder(project(), root(), connectors::RouterInProcess::Absent)).has_value());
  struct stat st{};
  ASSERT_EQ(::stat((root() / ".kavo").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: full access for the
  // owner and none for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A directory that cannot be made.
  p = project();
  // /proc takes no new directories, not even from root, so this fails whoever runs the test.
  p.config.store = "sqlite:/proc/kavo-none/x/events.db";
  auto bad = build(RuntimeBuilder(std::move(p), root(), connectors::RouterInProcess::Absent));
  ASSERT_FALSE(bad.has_value());
  // The reason given by the system follows the prefix and is left out of the comparison.
  EXPECT_TRUE(bad.error().starts_with("failed to create store directory /proc/kavo-none/x: "))
      << bad.error();
}

TEST_F(RuntimeBuildTest, InjectedStoreAndBus) {
  // An injected store: `store:` is not read and nothing is made on disk.
  auto p = project();
  // This address could not be opened, so a successful build proves that the setting was passed
  // over.
  p.config.store = "sqlite:/proc/kavo-none/events.db";
  RuntimeBuilder with_store(std::move(p), root(), connectors::RouterInProcess::Absent);
  with_store.store = store_;
  auto a = build(std::move(with_store));
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->store, store_);
  EXPECT_EQ(a->bus->store(), store_);
  // Must be checked before the second build below, which creates the root.
  EXPECT_FALSE(fs::exists(root()));

  // An injected bus: the store is still opened, a second handle beside the bus's.
  RuntimeBuilder with_bus(project(), root(), connectors::RouterInProcess::Absent);
  with_bus.bus = bus_;
  auto b = build(std::move(with_bus));
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(b->bus, bus_);
  // The bus keeps the store it came with, so the runtime's store and the bus's store are different
  // objects here. Code that needs the bus's store has to ask the bus for it.
  EXPECT_NE(b->store, bus_->store());
  EXPECT_TRUE(fs::exists(root() / ".kavo/events.db"));
}

// One project shows several things at once: the injected provider wins, unset settings get their
// defaults, tools land in the map of their kind, and only agents with a policy get an entry in
// agent_policies.
TEST_F(RuntimeBuildTest, DefaultsCatalogueAndAgentPolicies) {
  auto p = project();
  // Together with the agent pipeline this would be refused, as the second half of the test shows,
  // so success depends on the injected provider.
  p.config.llm.reset();
  p.pipelines.emplace("p", agent_pipeline());
  p.tools.emplace("greet", shell_tool("greet"));
  config::AgentConfig with_policy;
  with_policy.name = "guarded";
  with_policy.policy = config::PolicyConfig{true, {"ls"}, {}, {}};
  p.agents.emplace("guarded", with_policy);
  config::AgentConfig plain;
  plain.name = "plain";
  p.agents.emplace("plain", plain);
  RuntimeBuilder builder(std::move(p), root(), connectors::RouterInProcess::Absent);
  builder.llm = provider_;  // the missing `llm:` is then never looked at
  builder.python_tools =
      std::make_shared<FakePythonTools>(std::vector{python_tool("py_tool", "/p/tools/a.py")});
  auto built = build(std::move(builder));
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->llm, provider_);
  EXPECT_EQ(built->approval_timeout, std::chrono::seconds(300));
  EXPECT_EQ(built->watcher, (StoreWatcherSettings{4096, std::chrono::milliseconds(100), 256, 16}));
  EXPECT_TRUE(built->catalog->mcp().empty());
  // No MCP input was passed, so there is neither a catalogue entry nor a registry; users of the
  // pointer must expect null.
  EXPECT_EQ(built->mcp_registry, nullptr);
  EXPECT_TRUE(built->catalog->declarative().contains("greet"));
  ASSERT_TRUE(built->catalog->python().contains("py_tool"));
  EXPECT_EQ(built->catalog->python().at("py_tool").file, "/p/tools/a.py");
  EXPECT_TRUE(built->catalog->no_resume("py_tool"));
  // "plain" has no policy and gets no entry, so a missing key means that the agent has none of its
  // own.
  EXPECT_EQ(built->agent_policies.size(), 1u);
  EXPECT_TRUE(built->agent_policies.contains("guarded"));

  // Without a ready-made provider the same project fails on its missing `llm:`.
  auto q = project();
  q.config.llm.reset();
  q.pipelines.emplace("p", agent_pipeline());
  auto refused = build(RuntimeBuilder(std::move(q), root(), connectors::RouterInProcess::Absent));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("no 'llm' section in project.yml")) << refused.error();
}

// A Python tool may not share its name with a built-in, a declarative tool or another Python tool.
// Discovery may return duplicates, and the build has to refuse them instead of letting the later
// one win.
TEST_F(RuntimeBuildTest, PythonToolsCollideWithEveryMap) {
  struct Case {
    std::string name;
    std::vector<config::DiscoveredPythonTool> tools;
    std::string error;
  };
  // In the last case both tools are called "x". The first is already entered when the second
  // arrives, so the error names /t/c.py and not /t/a.py.
  const Case cases[] = {
      {"built-in",
       {python_tool("read_file", "/t/a.py")},
       "python catalog error: python tool 'read_file' (from /t/a.py) collides with an existing "
       "tool"},
      {"declarative",
       {python_tool("greet", "/t/b.py")},
       "python catalog error: python tool 'greet' (from /t/b.py) collides with an existing tool"},
      {"python",
       {python_tool("x", "/t/a.py"), python_tool("x", "/t/c.py")},
       "python catalog error: python tool 'x' (from /t/c.py) collides with an existing tool"},
  };
  for (const auto& c : cases) {
    auto p = project();
    // Present in every case, though only the declarative one collides with it.
    p.tools.emplace("greet", shell_tool("greet"));
    RuntimeBuilder builder(std::move(p), root(), connectors::RouterInProcess::Absent);
    builder.python_tools = std::make_shared<FakePythonTools>(c.tools);
    auto built = build(std::move(builder));
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kavo::runtime
