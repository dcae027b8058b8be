// Readers of the policy, contract and runtime settings. The project file reads
// all three; agent files read `policy:` as an optional member.
#pragma once

#include "config/contracts_config.hpp"
#include "config/policy_config.hpp"
#include "config/runtime_config.hpp"
#include "util/yaml/record_reader.hpp"

namespace kavo::config {

// Discards what `out` held before reading. After a failure `out` may hold some fields already read
// and defaults for the rest, so use it only when the status is good.
[[nodiscard]] util::YamlStatus read_policy_config(util::YamlRecordReader& reader,
                                                  util::YamlNodeId node, PolicyConfig& out);
// Covers the nested file_write and rate_limit records too, by calling the two readers declared
// next.
[[nodiscard]] util::YamlStatus read_contracts_config(util::YamlRecordReader& reader,
                                                     util::YamlNodeId node, ContractsConfig& out);
[[nodiscard]] util::YamlStatus read_file_write_contract(util::YamlRecordReader& reader,
                                                        util::YamlNodeId node,
                                                        FileWriteContract& out);
[[nodiscard]] util::YamlStatus read_rate_limit_config(util::YamlRecordReader& reader,
                                                      util::YamlNodeId node, RateLimitConfig& out);
// Reads `shell` and `context` through the two readers below; a half that is not given keeps the
// defaults of a fresh RuntimeConfig.
[[nodiscard]] util::YamlStatus read_runtime_config(util::YamlRecordReader& reader,
                                                   util::YamlNodeId node, RuntimeConfig& out);
[[nodiscard]] util::YamlStatus read_shell_config(util::YamlRecordReader& reader,
                                                 util::YamlNodeId node, ShellConfig& out);
// Leaves `forget_after_turns` as an optional, so callers must check that it is set.
[[nodiscard]] util::YamlStatus read_context_window_config(util::YamlRecordReader& reader,
                                                          util::YamlNodeId node,
                                                          ContextWindowConfig& out);

}  // namespace kavo::config
