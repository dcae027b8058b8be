#include "cli/commands.hpp"

namespace kavo::cli {

CommandResult run_mcp_probe_command(const McpProbe& args) {
  return not_implemented("mcp probe");
}

CommandResult run_mcp_serve_command(const McpServe& args) {
  return not_implemented("mcp serve");
}

}  // namespace kavo::cli
