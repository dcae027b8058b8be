/*
 * Parks a task when its run asks a question and lets it go on when the client answers. The
 * listener begun by start_reasoning_channel takes each request from the bus, signs a token for it
 * and stores prompt and token in the task's state. handle_reasoning_resume later checks the token
 * that comes back, publishes the answer on the stream named in it and sets the task working again.
 * Both sides must hold the same ResumeKey and read comparable clocks, since the token is the only
 * link between question and answer.
 */
#include "mcp_server/reasoning.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "events/answer_writes.hpp"
#include "mcp_server/handlers.hpp"
#include "util/hmac/hmac.hpp"
#include "util/id/uuid_parse.hpp"
#include "util/text/utf8.hpp"

namespace kavo::mcp_server {
namespace {

// Yields the raw bytes of the MAC, not hex: signing encodes them afterwards, while checking
// compares them with the decoded signature.
std::string signature_of(const ResumeKey& key, std::string_view payload) {
  const auto mac = util::hmac_sha256(key.bytes, payload);
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

// Empty parts are kept, so the count is the number of separators plus one: `a||b` gives three
// parts and an empty text gives one. The parts are views into `text`, whose storage must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The whole text has to be one number that fits 64 bits: `+5` gives 5, while an empty text, a lone
// `+`, `5x` or an overflowing value gives none.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::int64_t value = 0;
  const char* begin = text.data();
  // A leading "+" is a sign as well, as a signed decimal reader takes it.
  if (!text.empty() && text.front() == '+') ++begin;
  const char* end = text.data() + text.size();
  if (begin == end) return std::nullopt;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

RpcError invalid_params(std::string message) {
  return RpcError{-32602, std::move(message), std::nullopt};
}

// JSON-RPC's code for an error of the server's own.
constexpr std::int64_t kInternalError = -32603;

// Serves both as the subscription's filter and to get at the request in the listener. An event
// without a correlation id is passed over, because the token cannot be signed without one. The
// pointer leads into `event` and is valid only as long as that is.
const events::ReasoningRequested* addressed(const events::Event& event, std::string_view channel) {
  const auto* request = event.kind.get_if<events::ReasoningRequested>();
  return request && request->channel == channel && event.correlation_id ? request : nullptr;
}

// Runs until the subscription yields no further event. The parameters are taken by value so that
// the coroutine's frame owns them after start_reasoning_channel has returned.
asio::awaitable<void> pause_for_reasoning(std::string name, std::chrono::seconds ttl,
                                          std::shared_ptr<TaskStore> tasks,
                                          std::shared_ptr<const ResumeKey> key,
                                          ReasoningClock clock, events::Subscription subscription) {
  while (auto event = co_await subscription.recv()) {
    const auto* asked = addressed(**event, name);
    if (!asked) continue;
    // The stream id doubles as the task's key; a request from a stream that has no task here is
    // left alone.
    auto entry = tasks->find_by_key(asked->stream_id);
    if (!entry) continue;
    std::string token = sign_resume_token(*key, asked->request_id, asked->stream_id,
                                          *(*event)->correlation_id, clock(), ttl);
    nlohmann::json input_request = {{"prompt", asked->prompt},
                                    {"resume_token", std::move(token)},
                                    {"status", "needs_reasoning"}};
    entry->update([&](TaskState& state) {
      // The task may have ended between the question and this update; an ended task must not be
      // brought back to waiting.
      if (is_terminal(state.status)) return false;
      state.status = TaskStatus::InputRequired;
      state.status_message = asked->prompt;
      state.payload = std::move(input_request);
      return true;
    });
    // Nobody is left to answer once the client's input ended.
    if (tasks->input_ended()) (void)TaskStore::cancel(*entry);
  }
}

}  // namespace

// The key is filled before it is shared and is const from then on, so signing and checking can use
// it from several threads without a lock.
std::expected<std::shared_ptr<const ResumeKey>, std::string> make_resume_key() {
  auto key = std::make_shared<ResumeKey>();
  key->bytes.resize(32);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key->bytes.data()), 32) != 1) {
    char reason[256] = "unknown error";
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return std::unexpected(std::string("mcp serve: cannot make resume key: ") + reason);
  }
  return key;
}

std::string_view resume_token_error_text(ResumeTokenError error) {
  switch (error) {
    case ResumeTokenError::Malformed:
      return "malformed resume_token";
    case ResumeTokenError::SignatureMismatch:
      return "resume_token signature mismatch";
    case ResumeTokenError::Expired:
      return "resume_token expired";
  }
  // Reached only by a value outside the enumerators; it gives such a value a text instead of
  // running off the end.
  return "malformed resume_token";
}

// With now at 1000 seconds and a ttl of 300, the payload ends in `|1300`. The ids are written
// without escaping, so they must not contain `|`: check_resume_token would then count more than
// four fields and call the token malformed. Hex keeps the `.` between payload and signature
// unambiguous.
std::string sign_resume_token(const ResumeKey& key, std::string_view request_id,
                              std::string_view stream_id, const util::Uuid& correlation_id,
                              util::UtcTime now, std::chrono::seconds ttl) {
  // A lifetime beyond what 64-bit milliseconds hold falls back to the default.
  if (ttl.count() > std::numeric_limits<std::int64_t>::max() / 1000 || ttl.count() < 0)
    ttl = kResumeTokenTtl;
  // The bound above keeps ttl near 9.2e15 seconds at most, so adding a present-day clock value
  // stays far inside 64 bits.
  const std::int64_t expiry = now.seconds + ttl.count();
  std::string payload;
  payload.append(request_id).append("|").append(stream_id).append("|");
  payload.append(correlation_id.to_string()).append("|").append(std::to_string(expiry));
  return util::hex_lower(payload) + "." + util::hex_lower(signature_of(key, payload));
}

// The signature is checked before the payload is taken apart, so the later checks only see
// payloads signed with this key. A token of an earlier server process therefore reports a
// signature mismatch, even if it has expired as well.
std::expected<ResumeTokenPayload, ResumeTokenError> check_resume_token(const ResumeKey& key,
                                                                       std::string_view token,
                                                                       util::UtcTime now) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::unexpected(ResumeTokenError::Malformed);
  const auto payload = util::hex_decode(token.substr(0, dot));
  const auto signature = util::hex_decode(token.substr(dot + 1));
  if (!payload || !signature) return std::unexpected(ResumeTokenError::Malformed);
  // The comparison takes the same time wherever the first difference lies, so its duration does
  // not tell how much of a guessed signature was right.
  if (!util::equal_constant_time(*signature, signature_of(key, *payload)))
    return std::unexpected(ResumeTokenError::SignatureMismatch);
  if (!util::is_valid_utf8(*payload)) return std::unexpected(ResumeTokenError::Malformed);
  // The fields are views into the decoded payload, which lives until the return; the result copies
  // the ids into strings of its own.
  const auto fields = split(*payload, '|');
  if (fields.size() != 4) return std::unexpected(ResumeTokenError::Malformed);
  const auto expiry = parse_i64(fields[3]);
  if (!expiry) return std::unexpected(ResumeTokenError::Malformed);
  // The expiry second itself still counts: with an expiry of 1300, the token is accepted at 1300
  // and refused at 1301.
  if (now.seconds > *expiry) return std::unexpected(ResumeTokenError::Expired);
  auto correlation = util::parse_uuid(fields[2]);
  if (!correlation) return std::unexpected(ResumeTokenError::Malformed);
  return ResumeTokenPayload{std::string(fields[0]), std::string(fields[1]), *correlation, *expiry};
}

util::JoinHandle start_reasoning_channel(std::string name, std::chrono::seconds ttl,
                                         std::shared_ptr<TaskStore> tasks,
                                         std::shared_ptr<const ResumeKey> key, ReasoningClock clock,
                                         events::EventBusPtr bus, asio::any_io_executor executor) {
  // The subscription is made here rather than inside the coroutine, so it exists before this
  // function returns and before the listener first runs. The filter captures its own copy of
  // `name`, as the original is moved into the coroutine. `bus` must not be null.
  auto subscription = bus->subscribe_own_where(
      [name](const events::Event& event) { return addressed(event, name) != nullptr; });
  return util::spawn(executor,
                     pause_for_reasoning(std::move(name), ttl, std::move(tasks), std::move(key),
                                         std::move(clock), std::move(subscription)));
}

// Parameters and token are checked before anything changes, so a rejected call leaves the task
// waiting. The answer is published first and the task's state changed after it, because a failed
// publish returns early and must leave the prompt and token in place for another try.
asio::awaitable<std::expected<HandlerSuccess, RpcError>> handle_reasoning_resume(
    const nlohmann::json& params, const RequestContext& context) {
  auto token = params.is_object() ? params.find("resume_token") : params.end();
  if (!params.is_object() || token == params.end() || !token->is_string())
    co_return std::unexpected(invalid_params("missing `resume_token`"));
  auto answer = params.find("answer");
  if (answer == params.end() || !answer->is_string())
    co_return std::unexpected(invalid_params("missing `answer`"));
  auto checked = check_resume_token(*context.resume_key, token->get_ref<const std::string&>(),
                                    context.clock());
  if (!checked) {
    co_return std::unexpected(invalid_params(
        "resume rejected: " + std::string(resume_token_error_text(checked.error()))));
  }
  auto event = events::Event::create(
      checked->stream_id,
      events::ReasoningAnswered{checked->request_id, checked->stream_id, answer->get<std::string>(),
                                "mcp_reasoning:" + checked->stream_id, false},
      "reasoning_channel");
  // Taken from the token, so the answer carries the same correlation id as the question it belongs
  // to.
  event.correlation_id = checked->correlation_id;
  // Tried again while the log is locked; an answer the log will not take is
  // the client's to know of, and its task still waits for input.
  if (context.runtime && context.runtime->bus) {
    if (auto lost = co_await events::publish_answer(context.runtime->bus, std::move(event))) {
      co_return std::unexpected(RpcError{kInternalError, std::move(*lost), std::nullopt});
    }
  }
  if (auto entry = context.tasks->find_by_key(checked->stream_id)) {
    entry->update([](TaskState& state) {
      // Only a waiting task goes back to work; one that was cancelled or ended in the meantime
      // keeps its state. Clearing the message and payload removes the answered prompt and its
      // token from what the task shows.
      if (state.status != TaskStatus::InputRequired) return false;
      state.status = TaskStatus::Working;
      state.status_message.reset();
      state.payload.reset();
      return true;
    });
  }
  co_return HandlerSuccess{share_json({{"ok", true}, {"requestId", checked->request_id}}), {}};
}

}  // namespace kavo::mcp_server
