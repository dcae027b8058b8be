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

// Whether the process that publishes a connector's requests runs a router.
enum class ConnectorRequests {
  // `serve`: each request is left for a router, this one or a later one.
  LeftForServe,
  // Any other command: each request is recorded as taken at once (a claim
  // completed with it), so no serve, now or later, runs it.
  RecordedOnly,
};

struct PublishOutcome {
  std::optional<events::store::StoreError> message_error;
  std::optional<events::store::StoreError> request_error;
};

// The bus must outlive the call.
[[nodiscard]] asio::awaitable<PublishOutcome> publish_inbound(
    events::EventBus& bus, InboundMessage message, std::optional<PipelineRequest> request,
    AfterFailedMessage rule, ConnectorRequests requests);

}  // namespace kavo::connectors
