/*
 * Checks how a runtime stops its plugins, using test plugins that write their starts and stops to
 * a log file. Each test builds a runtime from YAML lists over the fixture's store, then runs the
 * shutdown calls under a time bound so that a hang fails the test. The outcome is read back from
 * the plugin log, the list of plugin handles or the number of stored events.
 */
#include "runtime/shutdown.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "plugins/test_plugins.hpp"
#include "runtime/build_async.hpp"
#include "runtime/runtime_fixture.hpp"
#include "util/async/test_support.hpp"
#include "util/yaml/record_reader.hpp"

namespace kavo::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A document whose root is not a sequence gives an empty list, just as "[]" does.
std::vector<util::YamlValue> yaml_list(const char* yaml) {
  util::YamlValue root;
  auto status = util::read_yaml_document(
      yaml,
      [&](util::YamlRecordReader& r, util::YamlNodeId node) { return r.read_value(node, root); });
  // The message is evaluated only when the check fails, so error() is not called on a good status.
  EXPECT_TRUE(status) << status.error().to_string();
  const auto* list = root.as_sequence();
  return list ? *list : std::vector<util::YamlValue>{};
}

class ShutdownTest : public testing::StoreBusFixture {
 public:
  fs::path root() { return dir_ / "proj"; }

  Runtime build(const char* connectors, const char* outputs = "[]") {
    config::LoadedProject p;
    p.config.name = "demo";
    p.config.connectors = yaml_list(connectors);
    p.config.outputs = yaml_list(outputs);
    // The store and the test factories must be set before the builder is moved into
    // build_runtime_async below.
    RuntimeBuilder b(std::move(p), root(), connectors::RouterInProcess::Absent);
    b.store = store_;
    b.extra_connector_factories =
        test_plugins::test_plugin_factories<connectors::InboundConnector>();
    b.extra_output_factories = test_plugins::test_plugin_factories<connectors::OutboundSink>();
    auto rt = run(util::testing::within(20s, build_runtime_async(std::move(b), kPluginJoinLimit)));
    EXPECT_TRUE(rt.has_value()) << rt.error();
    return std::move(*rt);
  }

  // Gives an empty string when the log file does not exist.
  std::string plugins_log() {
    std::ifstream in(root() / "plugins.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Counts at most 1000 events, which is enough to tell none from some.
  std::size_t event_count() {
    auto all = run(store_->read_all_with_global_seq(0, 1000));
    EXPECT_TRUE(all.has_value());
    return all ? all->size() : 0;
  }
};

TEST_F(ShutdownTest, PluginsStopInListOrderAndTheListIsLeftEmpty) {
  Runtime rt = build("[{type: test_marker, name: c1}, {type: test_marker, name: c2}]",
                     "[{type: test_marker, name: o1}]");
  // Plugins that stop at once on their cancel are not waited for up to the
  // limit: with an hour's limit the call still returns within the test's bound.
  run(util::testing::within(10s, shutdown_plugins(rt, 1h)));
  // Stops follow the order of the starts, not its reverse, with connectors ahead of outputs.
  EXPECT_EQ(plugins_log(),
            "c1 started\nc2 started\no1 started\nc1 stopped\nc2 stopped\no1 stopped\n");
  EXPECT_TRUE(rt.plugin_handles->handles.empty());
  // A second call finds nothing to do.
  run(util::testing::within(10s, rt.shutdown()));
  EXPECT_EQ(plugins_log(),
            "c1 started\nc2 started\no1 started\nc1 stopped\nc2 stopped\no1 stopped\n");
}

TEST_F(ShutdownTest, APluginIgnoringItsCancelHoldsShutdownForOneLimitAndIsLeftRunning) {
  Runtime rt = build("[{type: test_stubborn, name: s}, {type: test_marker, name: m}]");
  // Copied before the shutdown, which empties the list; s is at the front because it is configured
  // first.
  util::JoinHandle stubborn = rt.plugin_handles->handles.front().task;
  const auto limit = 300ms;
  const auto since = std::chrono::steady_clock::now();
  run(util::testing::within(10s, shutdown_plugins(rt, limit)));
  const auto took = std::chrono::steady_clock::now() - since;
  EXPECT_GE(took, limit);
  EXPECT_LT(took, kPluginJoinLimit);  // the limit given, not the default
  EXPECT_FALSE(stubborn.finished());
  // There is no "s stopped" line, yet m, listed after the stubborn plugin, was still stopped.
  EXPECT_EQ(plugins_log(), "s started\nm started\nm stopped\n");
}

TEST_F(ShutdownTest, ARuntimeWithoutPluginsOrServersPublishesNothing) {
  Runtime rt = build("[]");
  // The MCP shutdown below therefore runs without a registry.
  EXPECT_FALSE(rt.mcp_registry);
  run(util::testing::within(10s, rt.shutdown()));
  run(util::testing::within(10s, rt.shutdown_mcp_servers()));
  EXPECT_EQ(event_count(), 0u);
}

}  // namespace
}  // namespace kavo::runtime
