/*
 * Answers one webhook request from its headers and raw body. Authentication comes first, then the
 * JSON parse, then the extraction of stream id and content; a stage that fails ends the request
 * with its own JSON error reply, so nothing is published until all of them have passed. The bearer
 * check needs headers alone and is shared by `bearer_refusal` and `handle_webhook`, while the HMAC
 * check also needs the complete body.
 */
#include "connectors/http_inbound_handler.hpp"

#include "connectors/publish.hpp"
#include "util/hmac/hmac.hpp"
#include "util/id/uuid_parse.hpp"
#include "util/json/value_read.hpp"
#include "util/json/writer.hpp"

namespace kavo::connectors {
namespace {

// Folds ASCII letters only and ignores the locale, so "X-Sig" equals "x-sig" while bytes outside
// A-Z must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first value of a header, its name matched in any letter case.
const std::string* first_header(std::span<const util::HttpHeader> headers, std::string_view name) {
  for (const auto& header : headers) {
    // A repeated header is judged by its first occurrence alone. The pointer refers into the
    // caller's headers and lives no longer than they do.
    if (same_name(header.name, name)) return &header.value;
  }
  return nullptr;
}

// Tabs and visible ASCII only: anything else is no value a sender could have
// meant, and is not compared at all.
bool is_visible_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool bearer_accepted(const AuthBearer& auth, std::span<const util::HttpHeader> headers) {
  const std::string* value = first_header(headers, "authorization");
  // The scheme is matched exactly, with its capital B and one space, so "bearer abc" is refused;
  // those seven characters are what `substr(7)` drops below.
  if (value == nullptr || !is_visible_text(*value) || !value->starts_with("Bearer ")) return false;
  return util::equal_constant_time(std::string_view(*value).substr(7), auth.token);
}

bool hmac_accepted(const AuthHmac& auth, std::span<const util::HttpHeader> headers,
                   std::string_view body) {
  // The digest covers the body bytes as received. With a prefix of "sha256=" the expected text is
  // those 7 characters plus 64 lower-case hex digits, 71 in all.
  const std::string expected =
      auth.prefix.value_or("") + util::hex_lower(util::hmac_sha256(auth.secret, body));
  const std::string* value = first_header(headers, auth.header);
  // A missing or unprintable header becomes empty text, which can never match because the expected
  // text holds at least the 64 digits.
  const std::string_view presented =
      (value != nullptr && is_visible_text(*value)) ? std::string_view(*value) : std::string_view();
  return util::equal_constant_time(presented, expected);
}

// An absent path, node or text, or a text that is no UUID, falls through to a fresh random id; a
// bad correlation id never refuses the delivery.
util::Uuid correlation_of(const CompiledExtract& extract, const nlohmann::json& document) {
  if (extract.correlation_id) {
    if (const nlohmann::json* node = extract.correlation_id->first(document)) {
      if (auto text = json_value_text(*node)) {
        if (auto parsed = util::parse_uuid(*text)) return *parsed;
      }
    }
  }
  return util::Uuid::new_v4();
}

}  // namespace

util::HttpServerResponse json_error_response(unsigned status, std::string_view code,
                                             std::string_view detail) {
  util::JsonWriter out;
  out.begin_object().key("error").string(code).key("detail").string(detail).end_object();
  return util::HttpServerResponse{
      status, {{"Content-Type", "application/json"}}, std::move(out).take()};
}

std::optional<util::HttpServerResponse> bearer_refusal(const AuthBearer& auth,
                                                       std::span<const util::HttpHeader> headers) {
  if (bearer_accepted(auth, headers)) return std::nullopt;
  return json_error_response(401, "unauthorized", "bearer token missing or invalid");
}

// `state` is a reference and the other two are views, so the caller must keep all three alive
// until the awaitable has finished.
boost::asio::awaitable<util::HttpServerResponse> handle_webhook(
    const WebhookState& state, std::span<const util::HttpHeader> headers, std::string_view body) {
  // `AuthNone` matches neither branch and goes straight on to the parse.
  if (const auto* bearer = std::get_if<AuthBearer>(&state.auth)) {
    if (auto refusal = bearer_refusal(*bearer, headers)) co_return std::move(*refusal);
  } else if (const auto* hmac = std::get_if<AuthHmac>(&state.auth)) {
    if (!hmac_accepted(*hmac, headers, body)) {
      co_return json_error_response(401, "unauthorized",
                                    "invalid HMAC signature in header '" + hmac->header + "'");
    }
  }
  auto document = util::read_json_document(body);
  if (!document) co_return json_error_response(400, "invalid_json", document.error().display());
  // `extract` and its `stream_id` and `content` paths are dereferenced unchecked and must be set
  // before the first request.
  const CompiledExtract& extract = *state.extract;
  auto stream = extract_json_value(*extract.stream_id, *document, "extract.stream_id");
  if (!stream) co_return json_error_response(400, "extract_failed", stream.error());
  if (is_reserved_stream_id(*stream)) {
    co_return json_error_response(400, "extract_failed",
                                  std::string("extract.stream_id: ") + kReservedStreamDetail);
  }
  auto content = extract_json_value(*extract.content, *document, "extract.content");
  if (!content) co_return json_error_response(400, "extract_failed", content.error());
  std::optional<PipelineRequest> request;
  if (state.pipeline) request = request_with_input(*state.pipeline, state.pipeline_input, *content);
  const InboundMessage message{state.name, *stream, *content, correlation_of(extract, *document)};
  // With `SkipRequest` a message that failed starts no pipeline, so a sender that gets the 500
  // below has not set off a run.
  const PublishOutcome outcome = co_await publish_inbound(
      *state.bus, message, std::move(request), AfterFailedMessage::SkipRequest,
      // A delivery comes from outside and never comes again: whichever command
      // took it, it is left for a serve to run.
      ConnectorRequests::LeftForServe);
  if (outcome.message_error) {
    co_return json_error_response(500, "publish_failed", outcome.message_error->message());
  }
  co_return util::HttpServerResponse{200, {}, {}};
}

}  // namespace kavo::connectors
