/*
 * Picks and builds the model client from the provider word in the config. A missing section is an
 * error only when some pipeline holds an agent step; otherwise the result is a success holding a
 * null pointer, which callers must check for before use. The word is matched exactly, case
 * included.
 */
#include "runtime/llm_selection.hpp"

#include <variant>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"

namespace kavo::runtime {
namespace {

bool has_agent_step(const config::PipelineMap& pipelines) {
  for (const auto& [name, pipeline] : pipelines) {
    for (const auto& step : pipeline.steps) {
      if (std::holds_alternative<config::AgentStep>(step.kind)) return true;
    }
  }
  return false;
}

std::string failed(const llm::LlmError& error) {
  return "failed to create LLM provider: " + error.message();
}

}  // namespace

std::expected<std::shared_ptr<llm::LlmProvider>, std::string> create_llm_provider(
    const std::optional<config::LlmConfig>& llm, const config::PipelineMap& pipelines) {
  if (!llm) {
    if (has_agent_step(pipelines)) {
      return std::unexpected(
          "no 'llm' section in project.yml \xE2\x80\x94 a pipeline has an agent step; configure a "
          "provider to run it");
    }
    return std::shared_ptr<llm::LlmProvider>();
  }
  const std::string& word = llm->provider;
  auto base = [&](std::string_view fallback) {
    // A configured base_url replaces the fallback for whichever provider is chosen.
    return llm->base_url ? *llm->base_url : std::string(fallback);
  };
  // Handled apart because this factory can itself fail, and its error has to be turned into text.
  // The other four words share one client class and differ only in their fallback URL.
  if (word == "anthropic") {
    auto made = llm::make_anthropic_provider(
        llm::build_llm_http_client(), base(ANTHROPIC_DEFAULT_BASE_URL), llm->api_key, llm->model);
    if (!made) return std::unexpected(failed(made.error()));
    return std::shared_ptr<llm::LlmProvider>(std::move(*made));
  }
  std::string fallback;
  if (word == "openai") {
    fallback = OPENAI_DEFAULT_BASE_URL;
  } else if (word == "ollama") {
    fallback = llm::default_ollama_base_url();
  } else if (word == "vllm") {
    fallback = VLLM_DEFAULT_BASE_URL;
  } else if (word == "together") {
    fallback = TOGETHER_DEFAULT_BASE_URL;
  } else {
    // The accepted words are spelled out by hand in this text, so a new branch above needs its
    // word added here too.
    return std::unexpected(failed(llm::LlmError::config(
        "unknown provider `" + word +
        "` \xE2\x80\x94 expected one of: openai, anthropic, ollama, vllm, together")));
  }
  return std::make_shared<llm::OpenAiProvider>(llm::build_llm_http_client(), base(fallback),
                                               llm->api_key, llm->model);
}

}  // namespace kavo::runtime
