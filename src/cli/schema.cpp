#include "cli/commands.hpp"

namespace kavo::cli {

CommandResult run_schema_command(const Schema& args) {
  return not_implemented("schema");
}

}  // namespace kavo::cli
