/*
 * Serves the events command: opens the project store, works out what the stream option names, and
 * hands over to one of two listings. A reference with a run number goes to the listing of that
 * run's own events. A plain stream, or no stream at all, goes to the general listing, with the
 * full stream id put into the options first.
 */
#include "cli/commands.hpp"
#include "cli/event_listing.hpp"
#include "cli/store_reading.hpp"
#include "cli/stream_prefix.hpp"
#include "handlers/stream_runs.hpp"

namespace kavo::cli {
namespace {

// One run of a stream holding several: the run's own events of the stream.
boost::asio::awaitable<CommandResult> list_run(events::store::EventStorePtr store, RunReference run,
                                               const EventListOptions& options,
                                               const WriteText& out) {
  auto lookup = co_await handlers::look_up_run(store, run.id());
  if (!lookup) co_return std::unexpected("failed to read stream: " + lookup.error().message());
  auto picked = handlers::pick_run(*lookup);
  // A run without events gives an empty listing, not an error; other pick failures end the command
  // with their message.
  if (!picked && picked.error().failure == handlers::PickFailure::NoEvents) {
    co_return list_run_span(run.id(), {}, options, out);
  }
  if (!picked) co_return std::unexpected(std::move(picked.error().message));
  co_return list_run_span(run.id(), picked->events, options, out);
}

// `--stream` may be the start of a stream id, and "{stream}#{n}" names the
// stream's n-th run.
boost::asio::awaitable<CommandResult> list_resolved(events::store::EventStorePtr store,
                                                    EventListOptions options, WriteText out) {
  if (options.stream) {
    auto stream = co_await resolve_run_prefix(store, *options.stream);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    // Options and writer go by reference: this coroutine's frame owns both and lives until the
    // awaited listing is done.
    if (stream->number) co_return co_await list_run(std::move(store), *stream, options, out);
    options.stream = std::move(stream->stream_id);
  }
  co_return co_await list_events(std::move(store), std::move(options), std::move(out));
}

}  // namespace

CommandResult run_events_command(const Events& args) {
  // Values follow the field order of EventListOptions; raw and verbose are both bool, so swapping
  // them would still compile.
  EventListOptions options{args.stream, args.kind, args.limit, args.raw, args.verbose};
  return read_project_store(args.dir, [options](events::store::EventStorePtr store, WriteText out) {
    return list_resolved(std::move(store), options, std::move(out));
  });
}

}  // namespace kavo::cli
