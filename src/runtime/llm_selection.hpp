// Turning the project's `llm:` section into the one shared model client of a
// runtime. Four provider words speak the OpenAI-compatible protocol, one the
// Anthropic messages protocol; no request is sent while the client is made.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/loader.hpp"
#include "config/project_config.hpp"
#include "llm/provider.hpp"

namespace kavo::runtime {

// Base URLs used when `llm.base_url` is not given (ollama's comes from the client layer).
inline constexpr std::string_view OPENAI_DEFAULT_BASE_URL = "https://api.openai.com/v1";
inline constexpr std::string_view ANTHROPIC_DEFAULT_BASE_URL = "https://api.anthropic.com/v1";
inline constexpr std::string_view TOGETHER_DEFAULT_BASE_URL = "https://api.together.xyz/v1";
inline constexpr std::string_view VLLM_DEFAULT_BASE_URL = "http://localhost:8000/v1";

// The provider, none when the project has no `llm:` and no agent step, or the
// build's error text.
[[nodiscard]] std::expected<std::shared_ptr<llm::LlmProvider>, std::string> create_llm_provider(
    const std::optional<config::LlmConfig>& llm, const config::PipelineMap& pipelines);

}  // namespace kavo::runtime
