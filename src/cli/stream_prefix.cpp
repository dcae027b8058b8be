#include "cli/stream_prefix.hpp"

#include <string_view>
#include <unordered_set>
#include <vector>

namespace kavo::cli {

boost::asio::awaitable<std::expected<std::string, std::string>> resolve_stream_prefix(
    events::store::EventStorePtr store, std::string given) {
  auto streams = co_await store->list_streams();
  if (!streams) co_return std::unexpected("failed to list streams: " + streams.error().message());
  std::vector<std::string> matches;
  for (const auto& [id, count] : *streams) {
    if (id == given) co_return given;
    if (id.starts_with(given)) matches.push_back(id);
  }
  const std::unordered_set<std::string_view> matched(matches.begin(), matches.end());
  std::vector<std::string> roots;
  for (const auto& id : matches) {
    const std::string_view view(id);
    const std::size_t step = view.find(":step:");
    if (step != std::string_view::npos && matched.contains(view.substr(0, step))) continue;
    roots.push_back(id);
  }
  if (roots.empty()) co_return given;
  if (roots.size() == 1) co_return std::move(roots.front());
  std::string list;
  for (const auto& id : roots) {
    if (!list.empty()) list += ", ";
    list += id;
  }
  co_return std::unexpected("stream id prefix '" + given + "' is ambiguous; it matches: " + list);
}

}  // namespace kavo::cli
