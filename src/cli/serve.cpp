#include "cli/commands.hpp"

namespace kavo::cli {

CommandResult run_serve_command(const Serve& args) {
  return not_implemented("serve");
}

}  // namespace kavo::cli
