#include "cli/commands.hpp"

namespace kavo::cli {

CommandResult run_fetch_command(const Fetch& args) {
  return not_implemented("fetch");
}

}  // namespace kavo::cli
