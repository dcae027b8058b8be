/*
 * Checks how a registry turns a YAML list into named plugin instances or reports the first entry
 * that fails. Each case parses its text, registers one CountingFactory per type word in a new
 * registry and passes the entries to build_section. The outcome is flattened into one string,
 * built plugins or error text, so a single comparison covers both. A counter shared by the
 * factories shows how far the walk got before it stopped. A separate death test covers registering
 * one word twice.
 */
#include "plugin/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "util/yaml/record_reader.hpp"

namespace kavo::plugin {
namespace {

struct Instance {
  // Holds "name/type" as the factory received them, so a case can compare them with the name and
  // type the registry reports.
  std::string built_as;
};

// Serves one type word; counts its builds and refuses entries with `bad: true`.
class CountingFactory final : public PluginFactory<Instance> {
 public:
  CountingFactory(std::string word, std::atomic<int>& builds)
      : word_(std::move(word)), builds_(builds) {}
  std::string_view type_name() const override { return word_; }
  std::expected<std::unique_ptr<Instance>, std::string> build(
      std::string name, util::YamlValue entry) const override {
    // Counted before the `bad` check, so a refused build counts too.
    ++builds_;
    if (const auto* bad = entry.find("bad"); bad && bad->as_bool() && *bad->as_bool()) {
      return std::unexpected(std::string("bad schedule"));
    }
    // The factory sees the whole entry, its `type` key included.
    const auto* type = entry.find("type");
    // Relies on the registry having checked `type` already: the cases where it is missing or not a
    // string expect 0 builds. untagged() makes `!t cron` read as "cron".
    return std::make_unique<Instance>(Instance{name + "/" + *type->untagged().as_string()});
  }

 private:
  std::string word_;
  // A reference, so the factories of one case add to the same counter, which has to outlive them.
  std::atomic<int>& builds_;
};

std::vector<util::YamlValue> entries(const char* yaml) {
  util::YamlValue root;
  auto status = util::read_yaml_document(
      yaml,
      [&](util::YamlRecordReader& r, util::YamlNodeId node) { return r.read_value(node, root); });
  EXPECT_TRUE(status) << status.error().to_string();
  const auto* list = root.as_sequence();
  // A root that is not a sequence yields no entries.
  return list ? *list : std::vector<util::YamlValue>{};
}

TEST(PluginRegistry, BuildsASectionOrReportsItsFirstFault) {
  struct Case {
    const char* yaml;
    const char* result;  // built "name:type=instance" pairs, or the error text
    int builds;
  };
  // A name that is missing or not a string falls back to the type word, so `name: 7` under
  // http_poll builds "http_poll". Type words match by case, which leaves "Cron" unknown.
  const Case cases[] = {
      {"[]", "", 0},
      {"[just-a-string]", "plugin entry must be a YAML mapping", 0},
      {"[{name: x}]", "plugin entry is missing the 'type' discriminator", 0},
      {"[{type: 5}]", "plugin entry 'type' must be a string", 0},
      {"[{type: [cron]}]", "plugin entry 'type' must be a string", 0},
      {"[{type: Cron}]", "unknown plugin type 'Cron'", 0},
      {"[{type: http_poll, name: 7}]", "http_poll:http_poll=http_poll/http_poll", 1},
      {"[{type: !t cron, name: !n tick}]", "tick:cron=tick/cron", 1},
      {"[{type: cron, name: a}, {type: stdin}, {type: cron, name: b}]",
       "a:cron=a/cron stdin:stdin=stdin/stdin b:cron=b/cron", 3},
      // The repeat is built first, then refused.
      {"[{type: stdin}, {type: stdin}]", "duplicate plugin name 'stdin' in section", 2},
      {"[{type: cron, name: c, bad: true}]", "invalid config for 'c' (type 'cron'): bad schedule",
       1},
      // A faulty entry under a repeated name reports its own fault.
      {"[{type: cron}, {type: cron, bad: true}]",
       "invalid config for 'cron' (type 'cron'): bad schedule", 2},
      // The first fault ends the walk: the last entry is never built.
      {"[{type: cron}, 5, {type: stdin}]", "plugin entry must be a YAML mapping", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::atomic<int> builds{0};
    PluginRegistry<Instance> registry;
    for (const char* word : {"cron", "stdin", "http_poll"}) {
      register_plugin<Instance>(registry, std::make_shared<CountingFactory>(word, builds));
    }
    auto built = registry.build_section(entries(c.yaml));
    std::string got;
    if (!built) {
      got = built.error().message();
    } else {
      for (const auto& plugin : *built) {
        if (!got.empty()) got += " ";
        got += plugin.name + ":" + plugin.plugin_type + "=" + plugin.instance->built_as;
      }
    }
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(builds.load(), c.builds);
  }
}

TEST(PluginRegistryDeathTest, ASecondFactoryForOneWordStopsTheProcess) {
  std::atomic<int> builds{0};
  // The statement runs in a child process, and the text is matched against what that child prints
  // to stderr as it dies.
  EXPECT_DEATH(
      {
        PluginRegistry<Instance> registry;
        registry.register_plugin(std::make_shared<CountingFactory>("cron", builds));
        registry.register_plugin(std::make_shared<CountingFactory>("cron", builds));
      },
      "plugin type 'cron' registered twice");
}

}  // namespace
}  // namespace kavo::plugin
