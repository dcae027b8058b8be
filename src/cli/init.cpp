#include "cli/commands.hpp"

namespace kavo::cli {

CommandResult run_init_command(const Init& args) {
  return not_implemented("init");
}

}  // namespace kavo::cli
