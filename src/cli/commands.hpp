// The body of each command, one file each under src/cli/. A body returns
// success or its complete error text; it never prints its own final error (the
// single error exit does) and writes its output through util::stdout_writer().
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cli/cli.hpp"

namespace kavo::cli {

using CommandResult = std::expected<void, std::string>;

[[nodiscard]] CommandResult run_init_command(const Init& args);
[[nodiscard]] CommandResult run_run_command(const Run& args);
[[nodiscard]] CommandResult run_events_command(const Events& args);
[[nodiscard]] CommandResult run_verify_command(const Verify& args);
[[nodiscard]] CommandResult run_serve_command(const Serve& args);
[[nodiscard]] CommandResult run_fetch_command(const Fetch& args);
[[nodiscard]] CommandResult run_pipelines_command(const Pipelines& args);
[[nodiscard]] CommandResult run_runs_command(const Runs& args);
[[nodiscard]] CommandResult run_observe_command(const Observe& args);
[[nodiscard]] CommandResult run_resume_command(const Resume& args);
[[nodiscard]] CommandResult run_mcp_probe_command(const McpProbe& args);
[[nodiscard]] CommandResult run_mcp_serve_command(const McpServe& args);
[[nodiscard]] CommandResult run_schema_command(const Schema& args);

// The error of a command whose body is not built yet: "`kavo {words}` is not
// implemented yet".
[[nodiscard]] CommandResult not_implemented(std::string_view words);

}  // namespace kavo::cli
