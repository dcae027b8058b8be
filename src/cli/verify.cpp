#include "cli/chain_report.hpp"
#include "cli/commands.hpp"
#include "cli/store_reading.hpp"

namespace kavo::cli {

// The log is found exactly as `events` finds it: a project whose store: names
// another file has that file verified, not a .kavo/events.db beside it.
CommandResult run_verify_command(const Verify& args) {
  return read_project_store(
      args.dir, [stream = args.stream](events::store::EventStorePtr store, WriteText out) {
        return verify_chains(std::move(store), stream, std::move(out));
      });
}

}  // namespace kavo::cli
