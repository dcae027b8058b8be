// The records of the configuration documents as the schema generator sees them:
// definition name, identity key and schema builder. Identity keys only tell
// records apart inside one generator and are never printed.
#pragma once

#include <nlohmann/json.hpp>

#include "config/agent.hpp"
#include "config/contracts_config.hpp"
#include "config/pipeline.hpp"
#include "config/policy_config.hpp"
#include "config/project_config.hpp"
#include "config/runtime_config.hpp"
#include "config/schema/generator.hpp"
#include "config/tool.hpp"

namespace kavo::config {

// Builders of the choices, which have no record type of their own to carry them.
nlohmann::json http_method_json_schema(SchemaGenerator& generator);
nlohmann::json pipeline_input_type_json_schema(SchemaGenerator& generator);
nlohmann::json step_context_mode_json_schema(SchemaGenerator& generator);
nlohmann::json pipeline_output_json_schema(SchemaGenerator& generator);
nlohmann::json mcp_expose_mode_json_schema(SchemaGenerator& generator);

// The default of an optional field whose absence means "no value".
inline const nlohmann::json kNullDefault = nullptr;

namespace schema_records {

#define KAVO_SCHEMA_RECORD(var, name, path, build) \
  inline constexpr SchemaRecord var {              \
    name, path name, build                         \
  }

// project.yml and its settings
KAVO_SCHEMA_RECORD(kProject, "ProjectConfig",
                   "kavo_core::config::project::", &ProjectConfig::json_schema);
KAVO_SCHEMA_RECORD(kLlm, "LlmConfig", "kavo_core::config::project::", &LlmConfig::json_schema);
KAVO_SCHEMA_RECORD(kDefaults, "DefaultsConfig",
                   "kavo_core::config::project::", &DefaultsConfig::json_schema);
KAVO_SCHEMA_RECORD(kPolicy, "PolicyConfig", "kavo_core::policy::", &PolicyConfig::json_schema);
KAVO_SCHEMA_RECORD(kContracts, "ContractsConfig",
                   "kavo_core::config::project::", &ContractsConfig::json_schema);
KAVO_SCHEMA_RECORD(kFileWrite, "FileWriteContract",
                   "kavo_core::esaa::contracts::", &FileWriteContract::json_schema);
KAVO_SCHEMA_RECORD(kRateLimit, "RateLimitConfig",
                   "kavo_core::esaa::contracts::", &RateLimitConfig::json_schema);
KAVO_SCHEMA_RECORD(kRuntime, "RuntimeConfig",
                   "kavo_core::config::project::", &RuntimeConfig::json_schema);
KAVO_SCHEMA_RECORD(kShell, "ShellConfig",
                   "kavo_core::config::project::", &ShellConfig::json_schema);
KAVO_SCHEMA_RECORD(kContextWindow, "ContextWindowConfig",
                   "kavo_core::config::project::", &ContextWindowConfig::json_schema);
KAVO_SCHEMA_RECORD(kServices, "ServicesConfig",
                   "kavo_core::config::project::", &ServicesConfig::json_schema);
KAVO_SCHEMA_RECORD(kLangfuse, "LangfuseConfig",
                   "kavo_core::config::project::", &LangfuseConfig::json_schema);
KAVO_SCHEMA_RECORD(kMcpServer, "McpServerConfig",
                   "kavo_core::config::project::", &McpServerConfig::json_schema);
KAVO_SCHEMA_RECORD(kMcpRestart, "McpRestartConfig",
                   "kavo_core::config::project::", &McpRestartConfig::json_schema);

// agents and declarative tools
KAVO_SCHEMA_RECORD(kAgent, "AgentConfig", "kavo_core::config::agent::", &AgentConfig::json_schema);
KAVO_SCHEMA_RECORD(kTool, "ToolConfig", "kavo_core::config::tool::", &ToolConfig::json_schema);
KAVO_SCHEMA_RECORD(kImplementation, "ImplementationConfig",
                   "kavo_core::config::tool::", &ImplementationConfig::json_schema);
KAVO_SCHEMA_RECORD(kHttpMethod, "HttpMethod",
                   "kavo_core::config::tool::", &http_method_json_schema);

// pipelines
KAVO_SCHEMA_RECORD(kPipeline, "PipelineConfig",
                   "kavo_core::config::pipeline::", &PipelineConfig::json_schema);
KAVO_SCHEMA_RECORD(kPipelineInput, "PipelineInput",
                   "kavo_core::config::pipeline::", &PipelineInput::json_schema);
KAVO_SCHEMA_RECORD(kPipelineInputType, "PipelineInputType",
                   "kavo_core::config::pipeline::", &pipeline_input_type_json_schema);
// The step's definition is its wire form; its identity is the bare name.
KAVO_SCHEMA_RECORD(kPipelineStep, "PipelineStep", "", &PipelineStepRaw::json_schema);
KAVO_SCHEMA_RECORD(kStepContext, "StepContextConfig",
                   "kavo_core::config::pipeline::", &StepContextConfig::json_schema);
KAVO_SCHEMA_RECORD(kStepContextMode, "StepContextMode",
                   "kavo_core::config::pipeline::", &step_context_mode_json_schema);
KAVO_SCHEMA_RECORD(kPipelineOutput, "PipelineOutput",
                   "kavo_core::config::pipeline::", &pipeline_output_json_schema);
KAVO_SCHEMA_RECORD(kStepOutput, "StepOutput",
                   "kavo_core::config::pipeline::", &StepOutput::json_schema);
KAVO_SCHEMA_RECORD(kAnyOfOutput, "AnyOfOutput",
                   "kavo_core::config::pipeline::", &AnyOfOutput::json_schema);
KAVO_SCHEMA_RECORD(kPipelineExpose, "PipelineExpose",
                   "kavo_core::config::pipeline::", &PipelineExpose::json_schema);
KAVO_SCHEMA_RECORD(kMcpExpose, "McpExpose",
                   "kavo_core::config::pipeline::", &McpExpose::json_schema);
KAVO_SCHEMA_RECORD(kMcpExposeMode, "McpExposeMode",
                   "kavo_core::config::pipeline::", &mcp_expose_mode_json_schema);

#undef KAVO_SCHEMA_RECORD

}  // namespace schema_records
}  // namespace kavo::config
