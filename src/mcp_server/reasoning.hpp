// Reasoning requests of MCP tasks: an `ask:` step of a task's run parks the
// task in input_required with its prompt and a signed resume token; the client
// answers with `kavo/reasoning/resume`. The token carries everything needed to
// answer (request id, stream, correlation id, expiry) and is signed with a key
// that lives only in this process, so no table of open questions is kept and a
// restarted server refuses the tokens of the one before.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "events/bus.hpp"
#include "mcp_server/tasks.hpp"
#include "mcp_server/wire.hpp"
#include "util/async/runtime.hpp"
#include "util/id/uuid.hpp"
#include "util/time/time.hpp"

namespace kavo::mcp_server {

struct RequestContext;
struct HandlerSuccess;

inline constexpr std::string_view kReasoningChannel = "mcp_reasoning";
inline constexpr std::chrono::seconds kResumeTokenTtl{300};

// 32 random bytes, made once per server.
struct ResumeKey {
  std::string bytes;
};

// "mcp serve: cannot make resume key: {}" when the system's random source fails.
[[nodiscard]] std::expected<std::shared_ptr<const ResumeKey>, std::string> make_resume_key();

// The wall clock; tests and the probe put their own in.
using ReasoningClock = std::function<util::UtcTime()>;

enum class ResumeTokenError { Malformed, SignatureMismatch, Expired };
[[nodiscard]] std::string_view resume_token_error_text(ResumeTokenError error);

struct ResumeTokenPayload {
  std::string request_id;
  std::string stream_id;
  util::Uuid correlation_id;
  std::int64_t expiry = 0;  // Unix seconds; accepted through this second
};

// The payload "{request}|{stream}|{correlation}|{expiry}" with expiry = now's
// whole seconds plus `ttl`, hex-encoded, ".", and the hex of its HMAC-SHA256.
[[nodiscard]] std::string sign_resume_token(const ResumeKey& key, std::string_view request_id,
                                            std::string_view stream_id,
                                            const util::Uuid& correlation_id, util::UtcTime now,
                                            std::chrono::seconds ttl = kResumeTokenTtl);

// The token's checks in order: shape, signature, payload, expiry, correlation.
[[nodiscard]] std::expected<ResumeTokenPayload, ResumeTokenError> check_resume_token(
    const ResumeKey& key, std::string_view token, util::UtcTime now);

// Subscribes to the bus (reasoning requests addressed to `name` only) and
// starts the listener that parks the asking task.
[[nodiscard]] util::JoinHandle start_reasoning_channel(std::string name, std::chrono::seconds ttl,
                                                       std::shared_ptr<TaskStore> tasks,
                                                       std::shared_ptr<const ResumeKey> key,
                                                       ReasoningClock clock,
                                                       events::EventBusPtr bus,
                                                       asio::any_io_executor executor);

// `kavo/reasoning/resume`.
[[nodiscard]] asio::awaitable<std::expected<HandlerSuccess, RpcError>> handle_reasoning_resume(
    const nlohmann::json& params, const RequestContext& context);

}  // namespace kavo::mcp_server
