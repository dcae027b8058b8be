/*
 * Builds runtimes through build_runtime_async and checks what a build leaves behind. A test turns
 * YAML text into a project, wraps it in a RuntimeBuilder that knows the test plugins, and runs the
 * coroutine to its end. It then looks at the files under the project root, at the returned Runtime
 * or its error text, and at plugins.log, where the test plugins note their starts and stops.
 * Builds within one test share the project directory, so a later build whose log matters begins by
 * removing plugins.log, and the plugins of a successful build are shut down.
 */
#include "runtime/build_async.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "events/store/factory.hpp"
#include "plugins/test_plugins.hpp"
#include "runtime/runtime_fixture.hpp"
#include "runtime/shutdown.hpp"
#include "util/async/test_support.hpp"
#include "util/sqlite/sqlite.hpp"
#include "util/yaml/record_reader.hpp"

namespace kavo::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A text whose top node is not a sequence gives an empty vector. A parse fault is recorded as a
// test failure, but the caller still goes on with whatever root holds.
std::vector<util::YamlValue> yaml_list(const char* yaml) {
  util::YamlValue root;
  auto status = util::read_yaml_document(
      yaml,
      [&](util::YamlRecordReader& r, util::YamlNodeId node) { return r.read_value(node, root); });
  EXPECT_TRUE(status) << status.error().to_string();
  const auto* list = root.as_sequence();
  return list ? *list : std::vector<util::YamlValue>{};
}

// A file that cannot be opened reads as an empty string, so tests that need to know whether it
// exists ask fs::exists instead.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class BuildAsyncTest : public testing::StoreBusFixture {
 public:
  // The project is a subdirectory of dir_, which leaves room beside it for files that must lie
  // outside the project, such as elsewhere/log.db.
  fs::path root() { return dir_ / "proj"; }

  config::LoadedProject project(const char* connectors = "[]", const char* outputs = "[]") {
    config::LoadedProject p;
    p.config.name = "demo";
    p.config.connectors = yaml_list(connectors);
    p.config.outputs = yaml_list(outputs);
    return p;
  }

  // The test factories are registered for connectors and outputs separately, which is why a type
  // such as test_marker can be named in both sections.
  RuntimeBuilder builder(config::LoadedProject p,
                         connectors::RouterInProcess router = connectors::RouterInProcess::Absent) {
    RuntimeBuilder b(std::move(p), root(), router);
    b.extra_connector_factories =
        test_plugins::test_plugin_factories<connectors::InboundConnector>();
    b.extra_output_factories = test_plugins::test_plugin_factories<connectors::OutboundSink>();
    return b;
  }

  // Two limits apply: 20 s is put around the whole build, while join_limit goes into it and bounds
  // the wait for a connector that does not stop when told to.
  std::expected<Runtime, std::string> build(RuntimeBuilder b,
                                            std::chrono::steady_clock::duration join_limit = 5s) {
    return run(util::testing::within(20s, build_runtime_async(std::move(b), join_limit)));
  }

  std::string plugins_log() { return read_text(root() / "plugins.log"); }

  // Copies names and types while holding the handles' mutex, so the caller compares plain strings
  // without the lock. The order of the list is kept, because tests check it.
  static std::vector<std::string> handles(const Runtime& rt) {
    std::vector<std::string> out;
    std::lock_guard lock(rt.plugin_handles->mutex);
    for (const auto& h : rt.plugin_handles->handles) out.push_back(h.name + " " + h.plugin_type);
    return out;
  }

  // A failed read also returns 0; the EXPECT keeps a caller that wants 0 events from passing on an
  // error.
  std::uint64_t events_in(events::store::EventStorePtr store) {
    auto all = run(store->read_all_with_global_seq(0, 1000));
    EXPECT_TRUE(all.has_value());
    return all ? all->size() : 0;
  }
};

TEST_F(BuildAsyncTest, WithoutAnySectionItIsTheSynchronousBuild) {
  auto rt = build(builder(project()));
  ASSERT_TRUE(rt.has_value()) << rt.error();
  EXPECT_TRUE(fs::exists(root() / ".kavo/events.db"));
  EXPECT_FALSE(fs::exists(root() / ".kavo/connectors.db"));
  EXPECT_EQ(events_in(rt->store), 0u);
  EXPECT_TRUE(handles(*rt).empty());
  EXPECT_FALSE(rt->mcp_registry);

  // The same refusal of a Postgres store as the synchronous build's.
  auto p = project();
  // The same URL gives two different errors: with both sections empty it is refused with the text
  // below, while with a connector listed the build gets as far as opening the store, as
  // WhereTheEventLogAndTheCursorFileLive shows.
  p.config.store = "postgres://db/kavo";
  auto pg = build(builder(std::move(p)));
  ASSERT_FALSE(pg.has_value());
  EXPECT_TRUE(pg.error().starts_with("project.store backend Postgres")) << pg.error();
  EXPECT_TRUE(
      pg.error().ends_with("requires async open — call RuntimeBuilder::build_async or "
                           "inject a pre-built store"));
}

TEST_F(BuildAsyncTest, TheCursorFileIsMadeBeforeTheSectionsAreBuilt) {
  // The section fails, yet the cursor file and its table are already there.
  auto rt = build(builder(project("[{type: nope}]")));
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error(), "connectors: unknown plugin type 'nope'");

  auto db = util::sqlite::Connection::open(root() / ".kavo/connectors.db");
  ASSERT_TRUE(db.has_value());
  // WAL mode is stored in the database file itself, so this new connection reports what the build
  // had set.
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value_or(false));
  EXPECT_EQ(mode->column_text(0).value_or(""), "wal");
  // The name notnull is quoted because it is also an SQLite keyword. Each row becomes "name type
  // notnull pk", so "name TEXT 0 1" is the primary key, declared without NOT NULL.
  auto columns =
      db->prepare("SELECT name, type, \"notnull\", pk FROM pragma_table_info('connector_cursors')");
  ASSERT_TRUE(columns.has_value());
  std::vector<std::string> got;
  // A step that fails counts as the end of the rows, so an error shows up as missing columns in
  // the comparison below.
  while (columns->step().value_or(false)) {
    got.push_back(columns->column_text(0).value_or("?") + " " +
                  columns->column_text(1).value_or("?") + " " +
                  std::to_string(columns->column_i64(2).value_or(-1)) + " " +
                  std::to_string(columns->column_i64(3).value_or(-1)));
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"name TEXT 0 1", "cursor TEXT 1 0", "updated_at TEXT 1 0"}));
}

TEST_F(BuildAsyncTest, WhereTheEventLogAndTheCursorFileLive) {
  // A SQLite store elsewhere: events there, the cursor file still under the project.
  auto p = project("[{type: test_marker, name: m}]");
  p.config.store = "sqlite:" + (dir_ / "elsewhere/log.db").string();
  auto rt = build(builder(std::move(p)));
  ASSERT_TRUE(rt.has_value()) << rt.error();
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere/log.db"));
  EXPECT_TRUE(fs::exists(root() / ".kavo/connectors.db"));
  EXPECT_FALSE(fs::exists(root() / ".kavo/events.db"));
  run(rt->shutdown_plugins());

  // Postgres with a section fails at the store open; nothing is started.
  p = project("[{type: test_marker, name: m}]");
  p.config.store = "postgres://db/kavo";
  // The first build's plugins wrote to this file. With it gone, its absence after the second build
  // proves that no plugin was started.
  fs::remove(root() / "plugins.log");
  auto pg = build(builder(std::move(p)));
  ASSERT_FALSE(pg.has_value());
  EXPECT_TRUE(pg.error().starts_with(
      "failed to open event store: connection error: Postgres backend not compiled in"))
      << pg.error();
  EXPECT_FALSE(fs::exists(root() / "plugins.log"));

  // An injected bus without a store: the runtime's store is the bus's; the
  // cursor file still follows the project.
  auto b = builder(project("[{type: test_marker, name: m}]"));
  b.bus = bus_;
  auto injected = build(std::move(b));
  ASSERT_TRUE(injected.has_value()) << injected.error();
  EXPECT_EQ(injected->bus, bus_);
  EXPECT_EQ(injected->store, bus_->store());
  run(injected->shutdown_plugins());
}

TEST_F(BuildAsyncTest, HandlesComeConnectorsFirstAndFailedStartsAreListedAndPrinted) {
  ::testing::internal::CaptureStderr();
  // A plugin that fails to start does not fail the build; it is left out of the handles and listed
  // as a failure. The first output has no name, so its type takes that place in both the list and
  // the printed line.
  auto rt =
      build(builder(project("[{type: test_marker, name: c1}, {type: test_failstart, name: bad}, "
                            "{type: test_marker, name: c2}]",
                            "[{type: test_failstart}, {type: test_marker, name: o1}]")));
  // The capture ends before the first ASSERT, since an early return would leave it open and stderr
  // swallowed.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rt.has_value()) << rt.error();
  EXPECT_EQ(handles(*rt),
            (std::vector<std::string>{"c1 test_marker", "c2 test_marker", "o1 test_marker"}));
  EXPECT_EQ(rt->plugin_start_failures,
            (std::vector<std::string>{"bad: internal error: test start failure",
                                      "test_failstart: internal error: test start failure"}));
  EXPECT_EQ(
      err,
      "kavo: connector 'bad' (test_failstart) not started: internal error: test start failure\n"
      "kavo: output 'test_failstart' (test_failstart) not started: internal error: test "
      "start failure\n");
  EXPECT_EQ(plugins_log(), "c1 started\nc2 started\no1 started\n");
  run(rt->shutdown_plugins());
}

// A process without a router leaves its http_poll connectors out, each named
// once with the reason; serve starts them. Other connectors start under both.
TEST_F(BuildAsyncTest, OnlyAProcessThatRunsARouterPolls) {
  const char* connectors =
      "[{type: http_poll, name: feed, url: 'http://127.0.0.1:9/x', "
      "extract: {items: '$.r[*]', stream_id: '$.s', content: '$.c'}}, "
      "{type: test_marker, name: c1}]";
  struct Case {
    connectors::RouterInProcess router;
    std::vector<std::string> handles;
    std::vector<std::string> failures;
    std::string err;
  };
  // With Absent, feed becomes a start failure that carries the reason; with Running it gets a
  // handle and stands before c1, in the order of the section.
  const Case cases[] = {
      {connectors::RouterInProcess::Absent,
       {"c1 test_marker"},
       {"feed: http_poll polls only under `kavo serve`; its items are left for serve to fetch"},
       "kavo: connector 'feed' (http_poll) not started: http_poll polls only under `kavo "
       "serve`; its items are left for serve to fetch\n"},
      {connectors::RouterInProcess::Running, {"feed http_poll", "c1 test_marker"}, {}, ""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    auto rt = build(builder(project(connectors), c.router));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rt.has_value()) << rt.error();
    EXPECT_EQ(handles(*rt), c.handles);
    EXPECT_EQ(rt->plugin_start_failures, c.failures);
    EXPECT_EQ(err, c.err);
    run(rt->shutdown_plugins());
  }
}

// Connectors are already running when the outputs section is found to be bad, so the failing build
// has to stop them itself: the caller gets an error and no Runtime to shut down.
TEST_F(BuildAsyncTest, ConnectorsStartedBeforeABadOutputsSectionAreStopped) {
  struct Case {
    const char* outputs;
    const char* error;
  };
  const Case cases[] = {
      {"[{type: nope}]", "outputs: unknown plugin type 'nope'"},
      {"[{type: test_marker, fail: true}]",
       "outputs: invalid config for 'test_marker' (type 'test_marker'): refused by test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outputs);
    fs::remove(root() / "plugins.log");
    auto rt = build(builder(
        project("[{type: test_marker, name: a}, {type: test_marker, name: b}]", c.outputs)));
    ASSERT_FALSE(rt.has_value());
    EXPECT_EQ(rt.error(), c.error);
    // The log is read right after the build returns, so the stops must be finished by then. They
    // come in the order of the starts.
    EXPECT_EQ(plugins_log(), "a started\nb started\na stopped\nb stopped\n");
  }

  // A connector that ignores its cancel holds the failed build for one join
  // limit, then is left running; the next one is still stopped.
  fs::remove(root() / "plugins.log");
  // The 50 ms replaces the default join limit of 5 s, because the build waits for s until the
  // limit runs out. The log then has no stop line for s.
  auto rt = build(builder(project("[{type: test_stubborn, name: s}, {type: test_marker, name: m}]",
                                  "[{type: nope}]")),
                  50ms);
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(plugins_log(), "s started\nm started\nm stopped\n");
}

// The valid connector a comes first and still leaves no start line: the whole connectors section
// has to be built before any of it is started.
TEST_F(BuildAsyncTest, AConnectorsSectionFaultStartsNothing) {
  auto rt = build(builder(project("[{type: test_marker, name: a}, {type: test_marker, fail: true}]",
                                  "[{type: test_marker, name: o}]")));
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error(),
            "connectors: invalid config for 'test_marker' (type 'test_marker'): refused by test");
  EXPECT_FALSE(fs::exists(root() / "plugins.log"));
}

}  // namespace
}  // namespace kavo::runtime
