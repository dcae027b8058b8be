#include <algorithm>
#include <utility>

#include "cli/chain_report.hpp"
#include "cli/commands.hpp"
#include "cli/store_reading.hpp"
#include "cli/stream_prefix.hpp"
#include "handlers/stream_runs.hpp"
#include "util/text/escape_controls.hpp"

namespace kavo::cli {
namespace {

namespace asio = boost::asio;
using events::store::EventStorePtr;

// A hash chain covers a whole stream, so a run id (or the start of a stream
// id) names the stream to verify. A stream whose rows are all gone is named
// by its head alone, and must be verified as named rather than read as the
// start of some other stream's id.
asio::awaitable<CommandResult> verify_named(EventStorePtr store, std::string given, WriteText out) {
  auto heads = co_await store->list_stream_heads();
  if (!heads) co_return std::unexpected("failed to list stream heads: " + heads.error().message());
  if (std::ranges::find(*heads, given) != heads->end()) {
    co_return co_await verify_chains(std::move(store), std::move(given), std::move(out));
  }
  auto named = co_await resolve_run_prefix(store, given);
  if (!named) co_return std::unexpected(std::move(named.error()));
  if (named->number) {
    auto lookup = co_await handlers::look_up_run(store, named->id());
    if (!lookup) co_return std::unexpected("failed to read stream: " + lookup.error().message());
    auto picked = handlers::pick_run(*lookup);
    if (!picked && picked.error().failure == handlers::PickFailure::NoSuchRun) {
      co_return std::unexpected(std::move(picked.error().message));
    }
    if (picked) {
      out("Run '" + util::escape_controls(named->id(), util::Newline::Replace) +
          "' is part of stream '" +
          util::escape_controls(named->stream_id, util::Newline::Replace) +
          "', whose hash chain is verified whole.\n");
    }
  }
  co_return co_await verify_chains(std::move(store), std::move(named->stream_id), std::move(out));
}

}  // namespace

// The log is found exactly as `events` finds it: a project whose store: names
// another file has that file verified, not a .kavo/events.db beside it.
CommandResult run_verify_command(const Verify& args) {
  return read_project_store(args.dir, [stream = args.stream](EventStorePtr store, WriteText out) {
    if (stream) return verify_named(std::move(store), *stream, std::move(out));
    return verify_chains(std::move(store), std::nullopt, std::move(out));
  });
}

}  // namespace kavo::cli
