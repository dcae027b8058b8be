/*
 * Checks the hash chains of stored event streams and writes the verdicts through the caller's
 * sink. A named stream gets one sentence; without a name, the listed streams and the remaining
 * heads are merged, sorted and checked one after another. A broken chain comes back as the
 * command's error, and so does a failure to list.
 */
#include "cli/chain_report.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "util/text/escape_controls.hpp"

namespace kavo::cli {
namespace {

using events::store::ChainCheck;
using events::store::EventStorePtr;

// Stream ids and the store's error texts (which quote stored hashes) come
// from the file and are shown on one line each.
std::string one_line(std::string_view text) {
  return util::escape_controls(text, util::Newline::Replace);
}

std::string stream_verdict(const std::string& stream, ChainCheck check) {
  const std::string head = "Stream '" + one_line(stream) + "': ";
  const std::string verified = std::to_string(check.verified);
  const std::string legacy = std::to_string(check.legacy);
  // The order of the tests matters: the empty case must come before the legacy-only one, which
  // looks at `verified` alone and would otherwise report "0 legacy event(s)".
  if (check.verified == 0 && check.legacy == 0) return head + "empty (nothing to verify).\n";
  if (check.verified == 0) {
    return head + legacy +
           " legacy event(s) predating the hash chain \u2014 exempt, nothing to "
           "verify.\n";
  }
  if (check.legacy == 0) return head + verified + " event(s) verified, hash chain intact.\n";
  return head + verified + " event(s) verified, hash chain intact (" + legacy +
         " legacy event(s) exempt).\n";
}

boost::asio::awaitable<CommandResult> verify_one(EventStorePtr store, std::string stream,
                                                 const WriteText& write) {
  auto check = co_await store->check_chain(stream);
  if (!check) {
    co_return std::unexpected("stream '" + one_line(stream) + "': hash chain BROKEN \u2014 " +
                              one_line(check.error().message()));
  }
  write(stream_verdict(stream, *check));
  co_return CommandResult{};
}

// Every stream with rows, and every head whose rows are all gone (count 0),
// in stream-id byte order.
boost::asio::awaitable<
    std::expected<std::vector<std::pair<std::string, std::uint64_t>>, std::string>>
streams_to_check(EventStorePtr store) {
  auto streams = co_await store->list_streams();
  if (!streams) co_return std::unexpected("failed to list streams: " + streams.error().message());
  auto heads = co_await store->list_stream_heads();
  if (!heads) {
    co_return std::unexpected("failed to list stream heads: " + heads.error().message());
  }
  std::vector<std::pair<std::string, std::uint64_t>> all = std::move(*streams);
  std::sort(all.begin(), all.end());
  // Marks the end of the sorted part. Heads are appended behind it during the loop, and a binary
  // search needs a range that stays sorted.
  const std::size_t listed = all.size();
  for (std::string& head : *heads) {
    // Computed anew on each pass, because emplace_back may reallocate and invalidate earlier
    // iterators.
    const auto end = all.begin() + static_cast<std::ptrdiff_t>(listed);
    const auto at =
        std::lower_bound(all.begin(), end, head,
                         [](const auto& entry, const std::string& id) { return entry.first < id; });
    // The head is moved from only when it is absent from the list, after the comparison that needs
    // it. With streams a and c and heads a and b, only b is added, with count 0.
    if (at == end || at->first != head) all.emplace_back(std::move(head), 0);
  }
  // The appended heads stand behind the sorted part, so a second sort puts them in their places.
  std::sort(all.begin(), all.end());
  co_return all;
}

boost::asio::awaitable<CommandResult> verify_all(EventStorePtr store, const WriteText& write) {
  auto streams = co_await streams_to_check(store);
  if (!streams) co_return std::unexpected(std::move(streams.error()));
  if (streams->empty()) {
    write("No streams in the store. Nothing to verify.\n");
    co_return CommandResult{};
  }
  // A broken chain is remembered and not returned at once, so the streams after it are still
  // checked and reported.
  bool failed = false;
  for (const auto& [stream, count] : *streams) {
    auto check = co_await store->check_chain(stream);
    std::string line = "  " + one_line(stream) + ": ";
    if (!check) {
      failed = true;
      line += "FAILED \u2014 " + one_line(check.error().message()) + "\n";
    } else {
      // Three verified events and two legacy ones in a stream of five rows read "3/5 events OK (2
      // legacy, pre-hash — exempt)".
      line += std::to_string(check->verified) + "/" + std::to_string(count) + " events OK";
      if (check->legacy != 0) {
        line += " (" + std::to_string(check->legacy) + " legacy, pre-hash \u2014 exempt)";
      }
      line += "\n";
    }
    write(line);
  }
  write("\n");
  if (failed) co_return std::unexpected("hash chain verification failed for one or more streams");
  write("All " + std::to_string(streams->size()) + " stream(s) verified successfully.\n");
  co_return CommandResult{};
}

}  // namespace

boost::asio::awaitable<CommandResult> verify_chains(EventStorePtr store,
                                                    std::optional<std::string> stream,
                                                    WriteText write) {
  // The helpers take `write` by reference; it lives in this coroutine's frame, which stays
  // suspended until the awaited helper is done.
  if (stream) co_return co_await verify_one(std::move(store), std::move(*stream), write);
  co_return co_await verify_all(std::move(store), write);
}

}  // namespace kavo::cli
