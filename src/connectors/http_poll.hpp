// The "http_poll" connector: every period one request to a feed, the items
// selected out of its JSON answer published as messages (and pipeline
// requests), and a cursor taken from the items sent back on the next request
// and, when asked, kept in the cursor store across restarts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectors/cursor_store.hpp"
#include "connectors/http_poll_config.hpp"
#include "connectors/plugin.hpp"
#include "plugin/registry.hpp"
#include "util/http/client.hpp"

namespace kavo::connectors {

// What the one task of a started connector polls with; never changed after
// start.
struct PollState {
  std::string name;
  std::string url;
  std::string method;  // checked and upper-cased
  std::vector<util::HttpHeader> headers;
  std::uint64_t interval_secs = 5;
  std::optional<CursorConfig> cursor;
  std::optional<std::string> pipeline;
  std::string pipeline_input = "message";
  std::shared_ptr<const CompiledPoll> compiled;
  std::shared_ptr<util::HttpClient> client;
  events::EventBusPtr bus;
};

// One poll with the current cursor: request, answer, items published. Yields
// the next cursor (none when the items offer none) or why the poll failed;
// a failed poll publishes nothing. When `stop` is cancelled while the request
// is under way, the request is dropped and the poll fails.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>
poll_once(const PollState& state, const std::optional<std::string>& cursor,
          util::CancellationToken stop = {});

// Polls once per period, the first one period after the call, until
// `shutdown` is cancelled; a request under way is then dropped (that poll
// fails), but the items of an answer already read are all published. `store`
// (may be null) gives the starting cursor and keeps every new one.
[[nodiscard]] boost::asio::awaitable<void> run_poll_loop(std::shared_ptr<const PollState> state,
                                                         CursorStorePtr store,
                                                         util::CancellationToken shutdown);

// The client of a connector polling every `interval_secs`: a request may take
// 2 x max(interval, 5) s, 15 s of it to connect; reply bodies up to 16 MiB.
[[nodiscard]] std::expected<std::shared_ptr<util::HttpClient>, std::string> make_poll_client(
    std::uint64_t interval_secs);

[[nodiscard]] plugin::PluginFactoryPtr<InboundConnector> http_poll_factory();

}  // namespace kavo::connectors
