#include "cli/commands.hpp"

namespace kavo::cli {

CommandResult run_events_command(const Events& args) {
  return not_implemented("events");
}

}  // namespace kavo::cli
