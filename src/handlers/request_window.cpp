/*
 * Decides which recorded requests belong to a window and counts those still unclaimed. The count
 * pages through the log from `lowest()` and puts each row to `takes`, so pipelines with different
 * starting rows share one scan.
 */
#include "handlers/request_window.hpp"

#include <algorithm>
#include <vector>

namespace kavo::handlers {
namespace {

constexpr std::uint64_t kCountPage = 1024;

}  // namespace

bool RequestWindow::takes(std::uint64_t global_row, const events::Event& event) const {
  const auto* requested = event.kind.get_if<events::PipelineRequested>();
  if (!requested) return false;
  if (served && !served->contains(requested->pipeline)) return false;
  // A self-contained run or a fork-resume wrote this request and runs it
  // itself; running it here too would run it twice on one stream.
  if (event.source == "engine") return false;
  return global_row > after_of(requested->pipeline);
}

std::uint64_t RequestWindow::lowest() const {
  // `after` always takes part: with `after` 50, an entry of 20 gives 20, while an entry of 80
  // gives 50.
  std::uint64_t low = after;
  for (const auto& [_, row] : after_for) low = std::min(low, row);
  return low;
}

std::uint64_t RequestWindow::after_of(const std::string& pipeline) const {
  auto found = after_for.find(pipeline);
  return found == after_for.end() ? after : found->second;
}

boost::asio::awaitable<events::store::StoreResult<std::uint64_t>> count_unclaimed_requests(
    events::store::EventStorePtr store, const RequestWindow& window, std::uint64_t up_to) {
  std::uint64_t count = 0;
  std::uint64_t position = window.lowest();
  while (position < up_to) {
    auto page =
        co_await store->read_kinds_with_global_seq({"pipeline_requested"}, position, kCountPage);
    if (!page) co_return std::unexpected(std::move(page.error()));
    std::vector<std::string> ids;
    for (const auto& [row, event] : *page) {
      // The last page can run past `up_to`, so each row is checked against it again.
      if (row <= up_to && window.takes(row, event)) ids.push_back(event.id.to_string());
    }
    auto claimed = co_await store->claimed_requests(ids);
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    // The counts are unsigned, so this relies on `claimed` holding no more entries than `ids`.
    count += ids.size() - claimed->size();
    // A page under 1024 rows is the last; stopping here also keeps `back()` from being called on
    // an empty page.
    if (page->size() < kCountPage) break;
    position = page->back().first;
  }
  co_return count;
}

}  // namespace kavo::handlers
