#include "config/config_error.hpp"

#include <gtest/gtest.h>

namespace kavo::config {
namespace {

TEST(ConfigErrorText, EveryVariant) {
  struct Case {
    ConfigError error;
    const char* text;
  };
  const Case cases[] = {
      {ConfigError::read_file("proj/project.yml",
                              std::make_error_code(std::errc::no_such_file_or_directory)),
       "failed to read config file: proj/project.yml"},
      {ConfigError::invalid_yaml(
           "proj/project.yml", "a: [",
           util::YamlError(util::YamlError::Kind::Syntax, "boom", util::YamlMark{0, 4})),
       "invalid YAML in proj/project.yml"},
      {ConfigError::validation("step `a` is bad", "a hint never shown", "pipelines/p.yml"),
       "validation error in pipelines/p.yml: step `a` is bad"},
      {ConfigError::unresolved_template("env.KEY", "project.yml"),
       "unresolved template variable `${env.KEY}` in project.yml"},
      {ConfigError::cycle("main", {"a"}), "cycle detected in pipeline `main` steps: a"},
      {ConfigError::cycle("main", {"a", "b", "c"}),
       "cycle detected in pipeline `main` steps: a -> b -> c"},
      {ConfigError::duplicate("agent", "writer", "p/agents/w.yml", "p/agents/w.yaml"),
       "duplicate agent name `writer`: defined in both p/agents/w.yml and p/agents/w.yaml"},
      {ConfigError::unsupported_store("postgres://db"),
       "unsupported store URL `postgres://db` in project.yml"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace kavo::config
