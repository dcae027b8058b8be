// Any reply body, however broken or hostile, decodes to a response or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "llm/tool_arguments.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)kavo::llm::decode_openai_reply(body);
  (void)kavo::llm::decode_anthropic_reply(body);
  (void)kavo::llm::parse_tool_arguments(body);
  return 0;
}
