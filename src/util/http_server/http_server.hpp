// A small HTTP/1.1 server on the runtime's io_context: one coroutine per
// connection, keep-alive, routes by method and exact path. What a route
// answers is its own business; the server itself answers only what it cannot
// hand to a route: 404 (no route for the path), 405 with `Allow` (the path
// exists for other methods), the configured 413 for a body over the limit,
// 431 for headers over the limit, and the configured 400 for a request it
// cannot read. A declared length over the limit is answered 413 before
// anything else; a request no route takes, or whose sender a route refuses
// from the headers, is then answered from its header without its body being
// read. After a refusal the rest of the upload is read and dropped for a
// while, so the client sees the answer rather than a reset. `Expect:
// 100-continue` is answered. A connection that takes longer than the request
// time limit to send one request is closed.
//
// Against clients that hold on to it: at most `max_connections` connections
// are served at once. When all places are taken, a new client gets the place
// of the connection that has waited longest with no request under way (none
// sent since the last answer, a header not yet complete, a body from a sender
// no route vouched for not yet all arrived, or a refused upload being
// drained, which goes first), which is closed; only when every connection has
// a request under way (being handled, or a body from a vouched sender) is the
// new one answered 503 and closed. Bodies no route vouched for share one
// memory budget, paid as their bytes arrive; a request whose body finds the
// budget spent is answered 503 and closed. A failing accept (out of
// descriptors, say) is retried after a growing pause.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http/client.hpp"

namespace kavo::util {

namespace asio = boost::asio;

// A literal IP address and a port: "a.b.c.d:port" or "[v6]:port".
struct SocketAddress {
  std::string ip;  // without brackets
  std::uint16_t port = 0;
  bool v6 = false;

  // "127.0.0.1:8443", "[::1]:8443"
  [[nodiscard]] std::string to_string() const;
  // 127.0.0.0/8, or exactly ::1 (an IPv4-mapped address is not loopback).
  [[nodiscard]] bool is_loopback() const;
};

// Fails with "invalid socket address syntax" for anything but the two forms.
[[nodiscard]] std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

struct HttpServerRequest {
  std::string method;  // as sent, e.g. "POST"
  std::string target;  // as sent, query included
  std::vector<HttpHeader> headers;
  std::string body;

  // The target up to its first "?".
  [[nodiscard]] std::string_view path() const;
  // The values of every header named `name` (ASCII case ignored), in order.
  [[nodiscard]] std::vector<std::string_view> header_values(std::string_view name) const;
};

struct HttpServerResponse {
  unsigned status = 200;
  std::vector<HttpHeader> headers;
  std::string body;
};

using HttpHandler = std::function<asio::awaitable<HttpServerResponse>(HttpServerRequest)>;

// Looks at a request's headers before its body is read: none lets the body be
// read (the sender is then known, and its body is not counted against the
// server's budget for unauthenticated bodies); a response refuses the request
// with it.
using HttpHeadCheck =
    std::function<std::optional<HttpServerResponse>(const std::vector<HttpHeader>& headers)>;

struct HttpRoute {
  std::string method;
  std::string path;
  HttpHandler handler;
  HttpHeadCheck authenticate = {};
};

struct HttpServerOptions {
  std::size_t body_limit = 64 * 1024;
  HttpServerResponse body_too_large{413, {}, {}};
  HttpServerResponse unreadable{400, {}, {}};
  // When set, the answer to an unreadable request made from the reader's
  // error text, in place of `unreadable`.
  std::function<HttpServerResponse(std::string_view reason)> unreadable_because;
  std::size_t header_limit = 8 * 1024;
  std::chrono::milliseconds request_time_limit{30000};
  std::chrono::milliseconds drain_time_limit{2000};
  // Lowered at bind to a quarter of the descriptors the process may open, so
  // a flood of connections leaves the rest of the process its files.
  std::size_t max_connections = 256;
  // Total bytes of request bodies being read or handled that no route's
  // `authenticate` vouched for, counted as they arrive.
  std::size_t unauthenticated_body_budget = std::size_t{64} << 20;
};

class HttpServer {
 public:
  // Listens on `address` (address reuse on, so a restarted server binds its
  // port at once). Fails with "failed to bind {address}: {reason}".
  [[nodiscard]] static std::expected<std::shared_ptr<HttpServer>, std::string> bind(
      asio::any_io_executor executor, const SocketAddress& address, std::vector<HttpRoute> routes,
      HttpServerOptions options = {});

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The address actually bound (port 0 resolved).
  [[nodiscard]] const SocketAddress& local_address() const;

  // Accepts connections until stop() or until the awaiting coroutine is
  // cancelled; each connection runs as a task of its own.
  asio::awaitable<void> serve();

  // Closes the listener (new connections are refused) and the connections
  // waiting for a request; requests being read or handled finish and are
  // answered with `Connection: close`. Safe from any thread, more than once.
  void stop();

  // stop(), and also closes the connections whose requests are still being
  // read or handled: their clients get no answer.
  void abort();

  // Returns once every accepted connection has closed (at once when none is
  // open). After stop() that is when the requests in flight are answered.
  asio::awaitable<void> closed();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavo::util
