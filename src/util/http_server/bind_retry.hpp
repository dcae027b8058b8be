// Waiting for a listening address another process holds: the bind is tried
// again every 2 s while the address is in use, a line on standard error says
// when it listens, and any other bind error ends the waiting with a line of
// its own. Only `serve` waits so: it is the process that must take what its
// listeners are for once the holder (a `kavo run`, an assistant's `kavo mcp
// serve`, another serve killed outright) lets the address go.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "util/http_server/http_server.hpp"

namespace kavo::util {

inline constexpr std::chrono::seconds kBindRetry{2};

// The reason of a HttpServer::bind error, after "failed to bind {shown}: ".
[[nodiscard]] std::string bind_reason(const std::string& error, const std::string& shown);
[[nodiscard]] bool address_in_use(const std::string& reason);

struct BindWait {
  std::function<std::expected<std::shared_ptr<HttpServer>, std::string>()> bind;
  // Waits the duration; false when the listener is stopped first.
  std::function<boost::asio::awaitable<bool>(std::chrono::steady_clock::duration)> pause;
  // Who waits, as the lines name it: "connector 'hook' (http_inbound)".
  std::string label;
  // The address as shown in the lines.
  std::string shown;
  // The failure text of a bind refused for `reason`.
  std::function<std::string(const std::string& reason)> failure;
};

// The server once the address is free (after "kavo: {label} listens on
// {shown} now"), or null: stopped, or refused for another reason than the
// address in use ("kavo: {label} stopped trying: {failure}").
[[nodiscard]] boost::asio::awaitable<std::shared_ptr<HttpServer>> bind_when_free(BindWait wait);

// What a waiting listener says when it starts to wait, after its label:
// "waits for its address: {failure}; tries again every 2 s".
[[nodiscard]] std::string waiting_notice(const std::string& failure);

}  // namespace kavo::util
