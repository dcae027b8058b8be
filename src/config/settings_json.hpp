// JSON forms of the settings records whose defaults the configuration's JSON
// Schema shows: objects with the records' keys, lists as arrays, an absent
// `forget_after_turns` as null. Records holding secrets have no JSON form.
#pragma once

#include <nlohmann/json.hpp>

#include "config/contracts_config.hpp"
#include "config/policy_config.hpp"
#include "config/project_config.hpp"
#include "config/runtime_config.hpp"

namespace kavo::config {

void to_json(nlohmann::json& out, const PolicyConfig& value);
void to_json(nlohmann::json& out, const FileWriteContract& value);
void to_json(nlohmann::json& out, const RateLimitConfig& value);
void to_json(nlohmann::json& out, const ContractsConfig& value);
void to_json(nlohmann::json& out, const ShellConfig& value);
void to_json(nlohmann::json& out, const ContextWindowConfig& value);
void to_json(nlohmann::json& out, const RuntimeConfig& value);
void to_json(nlohmann::json& out, const DefaultsConfig& value);

}  // namespace kavo::config
