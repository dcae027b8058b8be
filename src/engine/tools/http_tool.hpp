// Declarative tools of `kind: http`: one call becomes one HTTP request whose
// URL, header values and body are filled from the call's arguments, each
// place escaping them in its own way.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "config/tool.hpp"
#include "engine/tools/tool_outcome.hpp"

namespace kavo::engine::tools {

inline constexpr std::size_t kHttpBodyLimit = 8000;
inline constexpr std::size_t kHttpFailureBodyLimit = 2000;

// Bounds of one request: a server that never answers or answers without end
// cannot hold a tool call or the process's memory.
struct HttpToolLimits {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{300'000};
  std::size_t max_body_bytes = std::size_t{10} << 20;
};

// Every byte but ASCII letters and digits as %XX with upper-case hex digits.
[[nodiscard]] std::string percent_encode_argument(std::string_view text);

// Sends the request and turns the reply into the outcome: the body (cut at
// 8000 bytes) for a 2xx status, "HTTP {status}: {body cut at 2000}" for any
// other, "HTTP request failed: {}" or "failed to read response body: {}" when
// there is no usable reply. Redirects are not followed.
[[nodiscard]] boost::asio::awaitable<ToolOutcome> execute_declarative_http(
    config::HttpImplementation http, std::string arguments, HttpToolLimits limits = {});

}  // namespace kavo::engine::tools
