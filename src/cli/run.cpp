#include "cli/commands.hpp"

namespace kavo::cli {

CommandResult run_run_command(const Run& args) {
  return not_implemented("run");
}

}  // namespace kavo::cli
