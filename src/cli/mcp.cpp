#include "cli/commands.hpp"

namespace kavo::cli {

CommandResult run_mcp_probe_command(const McpProbe& args) {
  return not_implemented("mcp probe");
}

}  // namespace kavo::cli
