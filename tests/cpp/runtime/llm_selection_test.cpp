/*
 * Checks what create_llm_provider makes of an optional LLM config and a pipeline map. Rows of a
 * table run through one loop, and each expects an exact error, success with a null provider, or a
 * provider whose debug description matches to the letter. The pipeline map decides the two rows
 * without a config, since a missing one is refused when a pipeline has an agent step. Anthropic
 * with a key is checked after the table, by a part of its description.
 */
#include "runtime/llm_selection.hpp"

#include <gtest/gtest.h>

namespace kavo::runtime {
namespace {

// The map key repeats the pipeline's name, and the single step has no dependencies, so the step's
// kind is what differs between the maps built here.
config::PipelineMap pipelines_with(config::StepKind kind) {
  config::PipelineConfig pipeline;
  pipeline.name = "p";
  pipeline.steps.push_back(config::PipelineStep{"s1", {}, std::nullopt, std::nullopt, kind});
  return {{"p", pipeline}};
}

TEST(LlmSelection, ChoosesTheClientOrSaysWhyNot) {
  using Llm = std::optional<config::LlmConfig>;
  const auto agent_steps = pipelines_with(config::AgentStep{"a", "t"});
  const auto tool_steps = pipelines_with(config::ToolStep{"t", {}});
  const std::string client =
      "client: HttpClient { connect_timeout: 15000ms, total_timeout: 300000ms }";
  struct Case {
    std::string name;
    Llm llm;
    // Points at one of the two maps above, which outlive the table. The loop dereferences it
    // unchecked, so a new row has to set it.
    const config::PipelineMap* pipelines;
    std::string description;  // empty: no provider
    std::string error;
  };
  const Case cases[] = {
      {"no llm, only tool steps", std::nullopt, &tool_steps, "", ""},
      {"no llm, an agent step", std::nullopt, &agent_steps, "",
       "no 'llm' section in project.yml — a pipeline has an agent step; configure a provider to "
       "run it"},
      {"openai without key", config::LlmConfig{"openai", std::nullopt, "m", std::nullopt},
       &agent_steps,
       "OpenAiProvider { " + client +
           ", base_url: \"https://api.openai.com/v1\", api_key: None, model: \"m\" }",
       ""},
      {"ollama default", config::LlmConfig{"ollama", std::nullopt, "m", std::nullopt}, &agent_steps,
       "OpenAiProvider { " + client +
           ", base_url: \"http://localhost:11434/v1\", api_key: None, model: \"m\" }",
       ""},
      {"vllm default", config::LlmConfig{"vllm", std::nullopt, "m", "k"}, &agent_steps,
       "OpenAiProvider { " + client +
           ", base_url: \"http://localhost:8000/v1\", api_key: Some([redacted]), model: \"m\" }",
       ""},
      {"together default", config::LlmConfig{"together", std::nullopt, "m", std::nullopt},
       &agent_steps,
       "OpenAiProvider { " + client +
           ", base_url: \"https://api.together.xyz/v1\", api_key: None, model: \"m\" }",
       ""},
      {"base url kept as written", config::LlmConfig{"ollama", "http://h:1/x/", "m", std::nullopt},
       &agent_steps,
       "OpenAiProvider { " + client +
           ", base_url: \"http://h:1/x/\", api_key: None, model: \"m\" }",
       ""},
      {"capitalised word", config::LlmConfig{"OpenAI", std::nullopt, "m", std::nullopt},
       &agent_steps, "",
       "failed to create LLM provider: invalid LLM config: unknown provider `OpenAI` — expected "
       "one of: openai, anthropic, ollama, vllm, together"},
      {"anthropic without key, base url set",
       config::LlmConfig{"anthropic", "http://h", "m", std::nullopt}, &agent_steps, "",
       "failed to create LLM provider: invalid LLM config: Anthropic provider requires an api_key"},
  };
  for (const auto& c : cases) {
    auto made = create_llm_provider(c.llm, *c.pipelines);
    // The error is looked at first because a failing row leaves its description empty too, which
    // would otherwise read as "no provider".
    if (!c.error.empty()) {
      ASSERT_FALSE(made.has_value()) << c.name;
      EXPECT_EQ(made.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(made.has_value()) << c.name << ": " << made.error();
    if (c.description.empty()) {
      // Success with a null pointer: a project that needs no provider is not an error, so callers
      // must tell the two apart.
      EXPECT_EQ(*made, nullptr) << c.name;
    } else {
      ASSERT_NE(*made, nullptr) << c.name;
      EXPECT_EQ((*made)->debug_description(), c.description) << c.name;
    }
  }
  // Only the default base URL is searched for, so the rest of this description may change without
  // breaking the test.
  auto anthropic =
      create_llm_provider(config::LlmConfig{"anthropic", std::nullopt, "m", "key"}, agent_steps);
  ASSERT_TRUE(anthropic.has_value());
  EXPECT_NE((*anthropic)->debug_description().find("https://api.anthropic.com/v1"),
            std::string::npos);
}

}  // namespace
}  // namespace kavo::runtime
