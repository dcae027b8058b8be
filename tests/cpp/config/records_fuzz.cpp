// Fuzz target: any bytes read as an agent, tool or pipeline file must give a
// record or an error, never a crash, a hang or a leak; a pipeline that reads is
// also validated and levelled.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/agent.hpp"
#include "config/config_error.hpp"
#include "config/dag.hpp"
#include "config/pipeline.hpp"
#include "config/tool.hpp"
#include "config/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavo::config;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto agent = read_agent_config(text); !agent) {
    (void)ConfigError::invalid_yaml("agents/a.yml", text, agent.error()).message();
  }
  if (auto tool = read_tool_config(text); tool) {
    (void)tool->parameters.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  auto pipeline = read_pipeline_config(text);
  if (!pipeline) {
    (void)ConfigError::invalid_yaml("pipelines/p.yml", text, pipeline.error()).message();
    return 0;
  }
  AgentMap agents;
  AgentConfig writer;
  writer.name = "writer";
  agents["writer"] = writer;
  const KnownTools known{{"fetch"}, {}, {"github"}};
  if (auto valid = validate_pipeline(*pipeline, agents, known); !valid) {
    (void)valid.error().message();
  }
  if (auto levels = dag_levels(*pipeline); !levels) (void)levels.error().message();
  return 0;
}
