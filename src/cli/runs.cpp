#include "cli/commands.hpp"

namespace kavo::cli {

CommandResult run_runs_command(const Runs& args) {
  return not_implemented("runs");
}

}  // namespace kavo::cli
