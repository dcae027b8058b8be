// The project's `runtime:` block: shell-session and context-window settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config/schema/schema_fwd.hpp"

namespace kavo::config {

// Omitted keys keep these initializers: 600 idle seconds, 32 sessions, bash and non-interactive.
struct ShellConfig {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  std::uint64_t idle_timeout_seconds = 600;
  std::size_t max_sessions = 32;
  std::string shell_path = "/bin/bash";
  bool interactive = false;
  friend bool operator==(const ShellConfig&, const ShellConfig&) = default;
};

struct ContextWindowConfig {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  std::size_t observation_window = 10;
  // The default soft cap lies below the hard cap, 400000 against 600000; the record itself does
  // not enforce that order.
  std::size_t soft_cap_chars = 400000;
  std::size_t hard_cap_chars = 600000;
  std::size_t min_tail_turns = 4;
  // Has no default, so unset stays distinct from 0.
  std::optional<std::size_t> forget_after_turns;
  friend bool operator==(const ContextWindowConfig&, const ContextWindowConfig&) = default;
};

// Both blocks are plain members, so a runtime section that sets only one still carries the other's
// defaults.
struct RuntimeConfig {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  ShellConfig shell;
  ContextWindowConfig context;
  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};

}  // namespace kavo::config
