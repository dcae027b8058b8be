/*
 * Turns the YAML text of one agent into an AgentConfig. The document reader passes the root node
 * to read_agent, which has the record reader call back with a field number and a value node for
 * the fields it finds. That number selects the member to fill, and an error from the reading takes
 * the place of the whole record.
 */
#include "config/agent.hpp"
#include "config/settings_reader.hpp"
#include "util/yaml/record_reader.hpp"

namespace kavo::config {
namespace {

using util::YamlField;
using util::YamlNodeId;
using util::YamlRecordReader;
using util::YamlStatus;

// The order must match kAgentFields, since the field number is cast straight to this enum:
// "max_iterations" is entry 5 there and kMaxIterations is 5. Inserting a field in one list alone
// would read later values into the wrong members.
enum AgentField : std::size_t {
  kName,
  kDescription,
  kModel,
  kSystemPrompt,
  kTools,
  kMaxIterations,
  kTimeoutSecs,
  kPolicy,
};

constexpr YamlField kAgentFields[] = {
    {"name", true}, {"description"},    {"model"},        {"system_prompt"},
    {"tools"},      {"max_iterations"}, {"timeout_secs"}, {"policy"},
};

YamlStatus read_agent(YamlRecordReader& reader, YamlNodeId root, AgentConfig& out) {
  return reader.read_record(
      root, "struct AgentConfig", kAgentFields, [&](std::size_t field, YamlNodeId value) {
        switch (static_cast<AgentField>(field)) {
          case kName:
            return reader.read_text(value, out.name);
          case kDescription:
            return reader.read_optional_text(value, out.description);
          case kModel:
            return reader.read_optional_text(value, out.model);
          case kSystemPrompt:
            return reader.read_optional_text(value, out.system_prompt);
          case kTools:
            return reader.read_text_list(value, out.tools);
          case kMaxIterations:
            return reader.read_optional(
                value, out.max_iterations,
                [&](YamlNodeId n, std::size_t& v) { return reader.read_size(n, v); });
          case kTimeoutSecs:
            return reader.read_optional(
                value, out.timeout_secs,
                [&](YamlNodeId n, std::uint64_t& v) { return reader.read_u64(n, v); });
          case kPolicy:
            return reader.read_optional(value, out.policy, [&](YamlNodeId n, PolicyConfig& v) {
              return read_policy_config(reader, n, v);
            });
        }
        // Each enumerator returns above; this gives the callback a result for any other number.
        return YamlStatus{};
      });
}

}  // namespace

std::expected<AgentConfig, util::YamlError> read_agent_config(
    std::string_view text, std::vector<std::string>* unknown_keys) {
  AgentConfig config;
  auto status = util::read_yaml_document(
      text,
      [&](YamlRecordReader& reader, YamlNodeId root) { return read_agent(reader, root, config); },
      {}, unknown_keys);
  // A failure may leave `config` partly filled, so it is dropped and the caller gets the error
  // alone.
  if (!status) return std::unexpected(std::move(status.error()));
  return config;
}

}  // namespace kavo::config
