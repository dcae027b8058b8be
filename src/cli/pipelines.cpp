#include "cli/commands.hpp"

namespace kavo::cli {

CommandResult run_pipelines_command(const Pipelines& args) {
  return not_implemented("pipelines");
}

}  // namespace kavo::cli
