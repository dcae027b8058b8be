// Runs every case of the public JSONPath compliance suite, read from the
// shared test data beside the repository (never copied into it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "util/jsonpath/jsonpath.hpp"

namespace kavo::util {
namespace {

// The suite named by KAVO_JSONPATH_CTS, which must be there; else the shared
// copy beside the source folder, when there is one. A clone of the repository
// alone has none, and its test run must still pass on a fresh machine.
std::optional<std::filesystem::path> suite_path() {
  if (const char* given = std::getenv("KAVO_JSONPATH_CTS")) return std::filesystem::path(given);
  const std::filesystem::path source(KAVO_SOURCE_DIR);
  // A clone sits beside the shared folder; a worktree one level deeper.
  for (const auto& base : {source.parent_path(), source.parent_path().parent_path()}) {
    auto candidate = base / "shared" / "testdata" / "jsonpath-cts" / "cts.json";
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string nodes_text(const JsonPath::NodeList& nodes) {
  nlohmann::json list = nlohmann::json::array();
  for (const nlohmann::json* node : nodes) list.push_back(*node);
  return list.dump();
}

TEST(JsonPathCompliance, EveryCase) {
  const auto found = suite_path();
  if (!found)
    GTEST_SKIP() << "compliance suite not found: set KAVO_JSONPATH_CTS to its cts.json, or put "
                    "it at shared/testdata/jsonpath-cts/cts.json beside the source folder";
  const auto& path = *found;
  std::ifstream in(path);
  ASSERT_TRUE(in) << "compliance suite not found at " << path;
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json suite = nlohmann::json::parse(text.str());
  const nlohmann::json& tests = suite.at("tests");
  ASSERT_FALSE(tests.empty());
  std::size_t passed = 0;
  for (const nlohmann::json& test : tests) {
    const std::string name = test.at("name").get<std::string>();
    const std::string selector = test.at("selector").get<std::string>();
    auto compiled = JsonPath::compile(selector);
    if (test.value("invalid_selector", false)) {
      EXPECT_FALSE(compiled) << name << ": " << selector << " compiled";
      if (!compiled) ++passed;
      continue;
    }
    if (!compiled) {
      ADD_FAILURE() << name << ": " << selector << ": " << compiled.error();
      continue;
    }
    const nlohmann::json& document = test.at("document");
    const nlohmann::json got = nlohmann::json::parse(nodes_text(compiled->evaluate(document)));
    bool ok = false;
    if (test.contains("result")) {
      ok = got == test.at("result");
    } else {
      for (const nlohmann::json& alternative : test.at("results")) ok = ok || got == alternative;
    }
    EXPECT_TRUE(ok) << name << ": " << selector << " gave " << got.dump();
    if (ok) ++passed;
  }
  EXPECT_EQ(passed, tests.size());
  std::cout << "compliance suite: " << passed << " of " << tests.size() << " cases pass\n";
}

}  // namespace
}  // namespace kavo::util
