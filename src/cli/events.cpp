#include "cli/commands.hpp"
#include "cli/event_listing.hpp"
#include "cli/store_reading.hpp"
#include "cli/stream_prefix.hpp"

namespace kavo::cli {
namespace {

// `--stream` may be the start of a stream id.
boost::asio::awaitable<CommandResult> list_resolved(events::store::EventStorePtr store,
                                                    EventListOptions options, WriteText out) {
  if (options.stream) {
    auto stream = co_await resolve_stream_prefix(store, *options.stream);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    options.stream = std::move(*stream);
  }
  co_return co_await list_events(std::move(store), std::move(options), std::move(out));
}

}  // namespace

CommandResult run_events_command(const Events& args) {
  EventListOptions options{args.stream, args.kind, args.limit, args.raw, args.verbose};
  return read_project_store(args.dir, [options](events::store::EventStorePtr store, WriteText out) {
    return list_resolved(std::move(store), options, std::move(out));
  });
}

}  // namespace kavo::cli
