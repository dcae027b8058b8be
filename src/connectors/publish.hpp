// How an inbound connector publishes one accepted item: a UserMessageReceived
// holding the item's text, then, when the entry names a pipeline, a
// PipelineRequested on the same stream with the same source and correlation
// id. Nothing is retried; the caller decides what a failure means.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "events/bus.hpp"
#include "events/store/store_error.hpp"
#include "util/id/uuid.hpp"

namespace kavo::connectors {

struct InboundMessage {
  // The connector's name: the event source and the payload's `connector`.
  std::string_view connector;
  std::string_view stream_id;
  std::string_view text;
  util::Uuid correlation_id;
};

struct PipelineRequest {
  std::string pipeline;
  std::map<std::string, std::string> inputs;
};

// The request whose inputs map `input_name` to `text`.
PipelineRequest request_with_input(std::string pipeline, std::string input_name,
                                   std::string_view text);

enum class AfterFailedMessage {
  // The item ends with the failed message: no pipeline is requested for it.
  SkipRequest,
  // The pipeline is requested all the same.
  StillRequest,
};

// Whether the process starting a connector runs a router. Only `serve` does;
// each connector type decides from it what becomes of its requests.
enum class RouterInProcess {
  Running,
  Absent,
};

// What becomes of one pipeline request a connector publishes.
enum class ConnectorRequests {
  // Left for a router: this process's, a serve running beside it (its store
  // watcher brings the request), or the next serve's catch-up.
  LeftForServe,
  // Recorded as taken at once (a claim completed with it), so that no serve,
  // now or later, runs it.
  RecordedOnly,
};

// The rule of requests a connector makes again by itself (a file read at
// each start, a schedule that ticks under serve too, a line typed at the
// command's own prompt): they are run only where a router records them.
[[nodiscard]] ConnectorRequests requests_made_again(RouterInProcess router);

struct PublishOutcome {
  std::optional<events::store::StoreError> message_error;
  std::optional<events::store::StoreError> request_error;
};

// The bus must outlive the call.
[[nodiscard]] asio::awaitable<PublishOutcome> publish_inbound(
    events::EventBus& bus, InboundMessage message, std::optional<PipelineRequest> request,
    AfterFailedMessage rule, ConnectorRequests requests);

}  // namespace kavo::connectors
