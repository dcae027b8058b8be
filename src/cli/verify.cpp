#include "cli/commands.hpp"

namespace kavo::cli {

CommandResult run_verify_command(const Verify& args) {
  return not_implemented("verify");
}

}  // namespace kavo::cli
