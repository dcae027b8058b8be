/*
 * Converts default-constructed config structs to JSON and pins the exact text, so a changed
 * default or a renamed key shows up as a failure.
 */
#include "config/settings_json.hpp"

#include <gtest/gtest.h>

namespace kavo::config {
namespace {

TEST(SettingsJson, DefaultForms) {
  struct Case {
    nlohmann::json value;
    // Null skips the text comparison for that row.
    const char* json;
  };
  const Case cases[] = {
      {DefaultsConfig{}, R"({"max_iterations":10,"timeout_secs":30})"},
      {PolicyConfig{}, R"({"allow":[],"deny":[],"enabled":false,"require_approval":[]})"},
      {ContractsConfig{},
       R"({"file_write":{"allowed_dirs":[],"deny_patterns":[]},)"
       R"("rate_limit":{"shell_commands_per_minute":0,"web_requests_per_minute":0}})"},
      {ContextWindowConfig{},
       R"({"forget_after_turns":null,"hard_cap_chars":600000,"min_tail_turns":4,)"
       R"("observation_window":10,"soft_cap_chars":400000})"},
      {ShellConfig{},
       R"({"idle_timeout_seconds":600,"interactive":false,"max_sessions":32,"shell_path":"/bin/bash"})"},
      {ContextWindowConfig{.forget_after_turns = 12}, nullptr},
  };
  for (const Case& c : cases) {
    if (c.json) EXPECT_EQ(c.value.dump(), c.json);
  }
  // Index 5 is the last row, the one with a null `json`; a row inserted before it shifts this
  // index.
  EXPECT_EQ(cases[5].value["forget_after_turns"], 12);
}

}  // namespace
}  // namespace kavo::config
