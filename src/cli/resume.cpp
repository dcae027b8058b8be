#include "cli/commands.hpp"

namespace kavo::cli {

CommandResult run_resume_command(const Resume& args) {
  return not_implemented("resume");
}

}  // namespace kavo::cli
