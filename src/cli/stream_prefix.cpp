/*
 * Turns what a person typed into a stream and, where given, a run number. The store's stream list
 * is fetched once, and each reading is tried against that same list, from the most literal to the
 * loosest. The first reading that fits ends the search, even when it ends in an ambiguity error.
 */
#include "cli/stream_prefix.hpp"

#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "handlers/stream_runs.hpp"

namespace kavo::cli {
namespace {

using Streams = std::vector<std::pair<std::string, std::uint64_t>>;

// The streams starting with `given`, a run's step streams left out when
// their run is among them.
std::vector<std::string> prefix_roots(const Streams& streams, const std::string& given) {
  std::vector<std::string> matches;
  for (const auto& [id, count] : streams) {
    if (id.starts_with(given)) matches.push_back(id);
  }
  // The views point into the strings of `matches`, which must not change while this set is in use.
  const std::unordered_set<std::string_view> matched(matches.begin(), matches.end());
  std::vector<std::string> roots;
  for (const auto& id : matches) {
    const std::string_view view(id);
    const std::size_t step = view.find(":step:");
    // With "ab1" and "ab1:step:x" stored, "ab" matches both, and the second is dropped because its
    // run "ab1" matched too. The prefix "ab1:step:" does not match "ab1", so the step stream then
    // stays a root of its own.
    if (step != std::string_view::npos && matched.contains(view.substr(0, step))) continue;
    roots.push_back(id);
  }
  return roots;
}

// Expects at least one root: an empty list would be reported as ambiguous, so the callers test for
// that first.
std::expected<std::string, std::string> one_root(std::vector<std::string> roots,
                                                 const std::string& given) {
  if (roots.size() == 1) return std::move(roots.front());
  std::string list;
  for (const auto& id : roots) {
    if (!list.empty()) list += ", ";
    list += id;
  }
  return std::unexpected("stream id prefix '" + given + "' is ambiguous; it matches: " + list);
}

bool holds(const Streams& streams, std::string_view id) {
  for (const auto& [stream, count] : streams) {
    if (stream == id) return true;
  }
  return false;
}

}  // namespace

std::string RunReference::id() const {
  if (!number) return stream_id;
  return stream_id + "#" + std::to_string(*number);
}

boost::asio::awaitable<std::expected<RunReference, std::string>> resolve_run_prefix(
    events::store::EventStorePtr store, std::string given) {
  auto streams = co_await store->list_streams();
  if (!streams) co_return std::unexpected("failed to list streams: " + streams.error().message());
  // A stream whose own id ends in "#{n}" wins over the reading as a run.
  if (holds(*streams, given)) co_return RunReference{std::move(given), std::nullopt};
  const auto numbered = handlers::split_run_id(given);
  if (numbered && holds(*streams, numbered->stream_id)) {
    co_return RunReference{numbered->stream_id, numbered->number};
  }
  // The whole text is tried as a prefix before its number is split off, so a stream id that itself
  // contains "#" can still be found by its start.
  if (auto roots = prefix_roots(*streams, given); !roots.empty()) {
    auto stream = one_root(std::move(roots), given);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return RunReference{std::move(*stream), std::nullopt};
  }
  if (numbered) {
    // For "ab#2" with only "ab1" stored, nothing starts with "ab#2", so "ab" is looked up and the
    // result is run 2 of "ab1".
    if (auto roots = prefix_roots(*streams, numbered->stream_id); !roots.empty()) {
      auto stream = one_root(std::move(roots), numbered->stream_id);
      if (!stream) co_return std::unexpected(std::move(stream.error()));
      co_return RunReference{std::move(*stream), numbered->number};
    }
  }
  co_return RunReference{std::move(given), std::nullopt};
}

}  // namespace kavo::cli
