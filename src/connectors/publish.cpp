/*
 * Publishes one accepted item as a message event and, if a request was given, a pipeline request
 * event after it. The first publish is awaited before the second event is built, so the message
 * comes first on the stream. Store failures are gathered in the returned outcome, one slot for
 * each event.
 */
#include "connectors/publish.hpp"

#include "events/payloads.hpp"

namespace kavo::connectors {

PipelineRequest request_with_input(std::string pipeline, std::string input_name,
                                   std::string_view text) {
  // The text is copied into the map, so the request does not depend on the caller's view.
  PipelineRequest request{std::move(pipeline), {}};
  request.inputs.emplace(std::move(input_name), std::string(text));
  return request;
}

ConnectorRequests requests_made_again(RouterInProcess router) {
  return router == RouterInProcess::Running ? ConnectorRequests::LeftForServe
                                            : ConnectorRequests::RecordedOnly;
}

// The views in `message` are read again after the first co_await, when the second event is built,
// so the caller's strings must live until this coroutine ends.
asio::awaitable<PublishOutcome> publish_inbound(events::EventBus& bus, InboundMessage message,
                                                std::optional<PipelineRequest> request,
                                                AfterFailedMessage rule,
                                                ConnectorRequests requests) {
  PublishOutcome outcome;
  const std::string source(message.connector);
  auto received = events::Event::create(std::string(message.stream_id),
                                        events::UserMessageReceived{
                                            llm::Message::user(std::string(message.text)), source},
                                        source)
                      .with_correlation(message.correlation_id);
  if (auto stored = co_await bus.publish(std::move(received)); !stored) {
    outcome.message_error = std::move(stored.error());
    // Here `request_error` stays empty although no request was published, so callers must look at
    // `message_error` too. With StillRequest both can be set.
    if (rule == AfterFailedMessage::SkipRequest) co_return outcome;
  }
  if (!request) co_return outcome;
  auto requested = events::Event::create(std::string(message.stream_id),
                                         events::PipelineRequested{std::move(request->pipeline),
                                                                   std::move(request->inputs)},
                                         source)
                       .with_correlation(message.correlation_id);
  if (requests == ConnectorRequests::RecordedOnly) {
    // The request and its completed claim in one transaction: no serve can
    // take it in between.
    const std::string request_id = requested.id.to_string();
    // The claim goes by the event's own id, copied out beforehand because `requested` is moved
    // into this call.
    auto stored = co_await bus.publish_claiming(std::move(requested), request_id,
                                                events::store::ClaimStep::Record);
    if (!stored) outcome.request_error = std::move(stored.error());
    co_return outcome;
  }
  if (auto stored = co_await bus.publish(std::move(requested)); !stored) {
    outcome.request_error = std::move(stored.error());
  }
  co_return outcome;
}

}  // namespace kavo::connectors
