// The project's `contracts:`: the file-write boundary and the rate limits.
#pragma once

#include <cstdint>
#include <string>

#include "config/schema/schema_fwd.hpp"
#include <vector>

namespace kavo::config {

// Both lists start empty. Equality compares them element by element, so the same entries in
// another order count as different.
struct FileWriteContract {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  std::vector<std::string> allowed_dirs;
  std::vector<std::string> deny_patterns;
  friend bool operator==(const FileWriteContract&, const FileWriteContract&) = default;
};

// 0 means unlimited.
struct RateLimitConfig {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  std::uint32_t shell_commands_per_minute = 0;
  std::uint32_t web_requests_per_minute = 0;
  friend bool operator==(const RateLimitConfig&, const RateLimitConfig&) = default;
};

// Holds both parts by value, so a default-built one is complete: no directories, no patterns, and
// both rates at 0, which leaves them unlimited.
struct ContractsConfig {
  static nlohmann::json json_schema(SchemaGenerator& generator);
  FileWriteContract file_write;
  RateLimitConfig rate_limit;
  friend bool operator==(const ContractsConfig&, const ContractsConfig&) = default;
};

}  // namespace kavo::config
