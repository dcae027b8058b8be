/*
 * Pins the exact wording of the LLM error messages, one factory call per row, and the default base
 * URL for Ollama.
 */
#include "llm/llm_error.hpp"

#include <gtest/gtest.h>

#include "llm/provider.hpp"

namespace kavo::llm {
namespace {

TEST(LlmError, DisplayTexts) {
  const struct {
    // An API error keeps the reply body unparsed after the status; with an empty body the text
    // still ends in a colon and a space.
    LlmError error;
    const char* text;
  } cases[] = {
      {LlmError::http("connection refused"), "HTTP request failed: connection refused"},
      {LlmError::api(500, R"({"error":{"message":"boom"}})"),
       R"(API error (status 500): {"error":{"message":"boom"}})"},
      {LlmError::api(404, ""), "API error (status 404): "},
      {LlmError::config("Anthropic provider requires an api_key"),
       "invalid LLM config: Anthropic provider requires an api_key"},
      {LlmError::serialization("empty choices array"), "serialization error: empty choices array"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(LlmProviderDefaults, OllamaBaseUrlIsTheLocalEndpoint) {
  // The whole string is compared, so an added trailing slash would fail too.
  EXPECT_EQ(default_ollama_base_url(), "http://localhost:11434/v1");
}

}  // namespace
}  // namespace kavo::llm
