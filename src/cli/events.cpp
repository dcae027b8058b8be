#include "cli/commands.hpp"
#include "cli/event_listing.hpp"
#include "cli/store_reading.hpp"

namespace kavo::cli {

CommandResult run_events_command(const Events& args) {
  EventListOptions options{args.stream, args.kind, args.limit, args.raw, args.verbose};
  return read_project_store(args.dir, [options](events::store::EventStorePtr store, WriteText out) {
    return list_events(std::move(store), options, std::move(out));
  });
}

}  // namespace kavo::cli
