// The server's link to its client for requests the server starts itself
// (elicitation): ids "kavo-srv-{n}" from 0, each waiting request parked in a
// pending map until the read loop hands over the client's answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "mcp_server/outbound.hpp"
#include "util/async/async_mutex.hpp"

namespace kavo::mcp_server {

namespace asio = boost::asio;

// A client's answer: its `result` value, or the error text taken from `error`.
using LinkOutcome = std::expected<nlohmann::json, std::string>;

inline constexpr std::string_view kLinkClosed = "mcp client link closed";
inline constexpr std::string_view kLinkDropped = "mcp client link dropped before response";

class PendingReply;

class ClientLink {
 public:
  explicit ClientLink(OutboundSender outbound);
  ~ClientLink();
  ClientLink(const ClientLink&) = delete;
  ClientLink& operator=(const ClientLink&) = delete;

  // Sends a request to the client and waits, without a time limit, for its
  // answer. "mcp client link closed" when the writer is gone; "mcp client link
  // dropped before response" when the wait is given up from this side.
  [[nodiscard]] asio::awaitable<LinkOutcome> request(std::string method, nlohmann::json params);

  // Completes the request waiting under `id`; an id that is not text, matches
  // nothing or was answered already is dropped.
  asio::awaitable<void> deliver_response(nlohmann::json id, LinkOutcome outcome);

  // Gives up every waiting request ("dropped before response"): once the read
  // loop has ended no answer can come.
  asio::awaitable<void> drop_pending();

  // Gives up every waiting request and every later one, which then fails at
  // once ("dropped before response") without reaching the client: once the
  // client's input has ended nobody is left to answer.
  asio::awaitable<void> close_requests();

  // Set once: the first call fixes the value, later calls change nothing.
  void set_client_elicitation(bool declared);
  // None until an `initialize` with params was seen.
  [[nodiscard]] std::optional<bool> client_elicitation() const;

  // A sending end of the outbound channel, for the server's own answers.
  [[nodiscard]] OutboundSender sender() const { return outbound_; }

 private:
  OutboundSender outbound_;
  std::atomic<std::uint64_t> next_id_{0};
  util::AsyncMutex pending_mutex_;
  std::map<std::string, std::shared_ptr<PendingReply>> pending_;
  bool requests_closed_ = false;  // under pending_mutex_
  // -1 unset, 0 false, 1 true.
  std::atomic<int> client_elicitation_{-1};
};

// The outcome of a client response line: the `error`'s text when `error` is
// present (its `message` when that is a string, else "client error"),
// otherwise `result` or null.
[[nodiscard]] LinkOutcome client_response_outcome(const nlohmann::json& response);

}  // namespace kavo::mcp_server
