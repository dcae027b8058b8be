// The server's Beast side, kept out of the header.
#include "util/http_server/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <list>
#include <mutex>
#include <sstream>

#include "util/async/wait_list.hpp"

namespace kavo::util {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One accepted connection. It is waiting while no request is under way:
// between requests, until a request's header is complete, and after an answer
// while the rest of a refused upload is drained. It is receiving while the
// body of a request from a sender no route vouched for is still arriving. A
// waiting or receiving connection may be closed to make room (evicted); one
// whose request is being handled, or whose sender a route vouched for, is
// busy and never is. An evicted or ending connection is closing and holds no
// place.
struct Connection {
  enum State { kWaiting, kReceiving, kBusy, kClosing };

  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}

  // Starts a wait for the next request; false when the connection was evicted.
  // A new connection has waited since it was accepted.
  bool begin_waiting() {
    if (state == kWaiting) return true;
    waiting_since = std::chrono::steady_clock::now().time_since_epoch().count();
    int expected = kBusy;
    return state.compare_exchange_strong(expected, kWaiting);
  }
  // A header is complete and its body is still to come from a sender no
  // route vouched for: it counts as waiting since its accept or last answer.
  bool begin_receiving() {
    int expected = kWaiting;
    return state.compare_exchange_strong(expected, kReceiving);
  }
  // A request is under way (or already was); false when the connection was
  // evicted first.
  bool begin_request() {
    int expected = kWaiting;
    if (state.compare_exchange_strong(expected, kBusy)) return true;
    expected = kReceiving;
    return state.compare_exchange_strong(expected, kBusy) || expected == kBusy;
  }
  // Answered and closing, the rest of an upload read and dropped: the first
  // to make room.
  bool begin_draining() {
    waiting_since = std::numeric_limits<std::chrono::steady_clock::rep>::min();
    int expected = kBusy;
    return state.compare_exchange_strong(expected, kWaiting);
  }
  // Takes a waiting or receiving connection out of service; false when a
  // request is under way.
  bool evict() {
    int expected = kWaiting;
    if (state.compare_exchange_strong(expected, kClosing)) return true;
    expected = kReceiving;
    return state.compare_exchange_strong(expected, kClosing);
  }
  // Takes a connection with no request at all out of service (a stopping
  // server lets the requests it is receiving finish).
  bool close_if_idle() {
    int expected = kWaiting;
    return state.compare_exchange_strong(expected, kClosing);
  }
  bool evictable() const {
    const int now = state;
    return now == kWaiting || now == kReceiving;
  }

  beast::tcp_stream stream;
  std::atomic<int> state = kWaiting;
  std::atomic<std::chrono::steady_clock::rep> waiting_since =
      std::chrono::steady_clock::now().time_since_epoch().count();
};

void close_socket(const std::shared_ptr<Connection>& connection) {
  asio::post(connection->stream.get_executor(), [connection] {
    boost::system::error_code ignored;
    connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    connection->stream.socket().close(ignored);
  });
}

}  // namespace

std::string_view HttpServerRequest::path() const {
  return std::string_view(target).substr(0, std::string_view(target).find('?'));
}

std::vector<std::string_view> HttpServerRequest::header_values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& header : headers) {
    if (iequals(header.name, name)) values.push_back(header.value);
  }
  return values;
}

struct HttpServer::Impl {
  Impl(asio::any_io_executor executor, std::vector<HttpRoute> routes, HttpServerOptions options)
      : executor(executor), acceptor(executor), routes(std::move(routes)), options(options) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  std::vector<HttpRoute> routes;
  HttpServerOptions options;
  SocketAddress local;
  std::atomic<bool> stopping = false;
  std::mutex mutex;
  std::list<std::weak_ptr<Connection>> connections;
  // Connection tasks still running, guarded by the wait list's mutex.
  detail::WaitList tasks;
  std::size_t running = 0;
  // Bytes of the unauthenticated-body budget still free, guarded by `mutex`.
  std::size_t budget_left = 0;
  // Refused connections still being drained.
  std::atomic<std::size_t> refusing = 0;

  // Whether a new connection may be served: there is a free place, or one is
  // freed by evicting the connection that has waited longest for a request.
  // Closing connections no longer count, although their tasks may still be
  // ending.
  bool make_room() {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Connection>> waiting;
    std::size_t serving = 0;
    for (auto it = connections.begin(); it != connections.end();) {
      auto connection = it->lock();
      if (!connection || connection->state == Connection::kClosing) {
        it = connections.erase(it);
        continue;
      }
      ++serving;
      if (connection->evictable()) waiting.push_back(std::move(connection));
      ++it;
    }
    if (serving < options.max_connections) return true;
    std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
      return a->waiting_since.load() < b->waiting_since.load();
    });
    for (const auto& connection : waiting) {
      // One that began a request meanwhile is passed over.
      if (!connection->evict()) continue;
      close_socket(connection);
      return true;
    }
    return false;
  }

  bool take_budget(std::size_t bytes) {
    std::lock_guard lock(mutex);
    if (bytes > budget_left) return false;
    budget_left -= bytes;
    return true;
  }

  void give_budget(std::size_t bytes) {
    std::lock_guard lock(mutex);
    budget_left += bytes;
  }

  HttpServerResponse unreadable(const boost::system::error_code& error) const {
    return options.unreadable_because ? options.unreadable_because(error.message())
                                      : options.unreadable;
  }

  // Closes the connections waiting for a request, or with `all` every one.
  void close_connections(bool all) {
    std::lock_guard lock(mutex);
    for (auto it = connections.begin(); it != connections.end();) {
      auto connection = it->lock();
      if (!connection) {
        it = connections.erase(it);
        continue;
      }
      if (connection->close_if_idle() || all) close_socket(connection);
      ++it;
    }
  }

  HttpServerResponse route(HttpServerRequest& request, const HttpRoute*& chosen) const {
    std::string allowed;
    for (const auto& candidate : routes) {
      if (candidate.path != request.path()) continue;
      if (candidate.method == request.method) {
        chosen = &candidate;
        return {};
      }
      if (!allowed.empty()) allowed += ", ";
      allowed += candidate.method;
    }
    if (allowed.empty()) return HttpServerResponse{404, {}, {}};
    return HttpServerResponse{405, {{"Allow", allowed}}, {}};
  }
};

namespace {

using ImplPtr = std::shared_ptr<HttpServer::Impl>;

// How many refused connections are drained at once (so they read the 503
// rather than a reset); beyond that they are closed right after it.
constexpr std::size_t kRefusalDrains = 32;
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(10);
constexpr auto kLongestAcceptPause = std::chrono::milliseconds(1000);

const HttpServerResponse& busy_response() {
  static const HttpServerResponse busy{503, {{"Retry-After", "1"}}, {}};
  return busy;
}

// A request's share of the body budget: it grows with the bytes of the body
// that have arrived (not with the length the request declares), and is given
// back when the request is done with.
class BudgetShare {
 public:
  explicit BudgetShare(ImplPtr impl) : impl_(std::move(impl)) {}
  ~BudgetShare() { impl_->give_budget(bytes_); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Takes what the share lacks to hold `bytes`; false when the budget has not
  // that much left.
  bool cover(std::size_t bytes) {
    if (bytes <= bytes_) return true;
    if (!impl_->take_budget(bytes - bytes_)) return false;
    bytes_ = bytes;
    return true;
  }

 private:
  ImplPtr impl_;
  std::size_t bytes_ = 0;
};

// A quarter of the descriptors the process may open, when that is limited.
std::size_t connection_bound(std::size_t wanted) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return wanted;
  return std::max<std::size_t>(1, std::min<std::size_t>(wanted, files.rlim_cur / 4));
}

http::response<http::string_body> to_beast(const HttpServerResponse& response, unsigned version,
                                           bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(response.status), version};
  for (const auto& header : response.headers) out.set(header.name, header.value);
  out.body() = response.body;
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

asio::awaitable<void> write_and_maybe_close(Connection& c, const HttpServerResponse& response,
                                            unsigned version, bool keep_alive,
                                            std::chrono::milliseconds limit) {
  auto out = to_beast(response, version, keep_alive);
  c.stream.expires_after(limit);
  (void)co_await http::async_write(c.stream, out, kAsTuple);
}

// After a refused upload: stop sending, then read and drop what the client
// still sends for a while, so it sees the answer instead of a reset.
asio::awaitable<void> drain(Connection& c, beast::flat_buffer& buffer,
                            std::chrono::milliseconds limit) {
  boost::system::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.stream.expires_after(limit);
  buffer.clear();
  for (;;) {
    auto [ec, n] = co_await c.stream.async_read_some(buffer.prepare(64 * 1024), kAsTuple);
    if (ec) break;
    buffer.consume(buffer.size());
  }
}

// The request line and headers; the body comes later.
HttpServerRequest head_of(const http::request<http::string_body>& in) {
  HttpServerRequest request;
  request.method = std::string(in.method_string());
  request.target = std::string(in.target());
  for (const auto& field : in) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return request;
}

// Reads the rest of a request's body. With a share, every piece is paid from
// the budget as it arrives; false in `paid` when the budget ran out first.
asio::awaitable<boost::system::error_code> read_body(
    Connection& c, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
    BudgetShare* share, bool& paid) {
  paid = true;
  while (!parser.is_done()) {
    if (share != nullptr && !share->cover(parser.get().body().size())) {
      paid = false;
      co_return boost::system::error_code{};
    }
    auto [ec, n] = co_await http::async_read_some(c.stream, buffer, parser, kAsTuple);
    if (ec) co_return ec;
  }
  if (share != nullptr && !share->cover(parser.get().body().size())) paid = false;
  co_return boost::system::error_code{};
}

// Answers 503 to a connection over the bound, then lets it read the answer
// for a while; nothing of it is read but dropped.
asio::awaitable<void> refuse_connection(ImplPtr impl, std::shared_ptr<Connection> c) {
  struct Counted {
    ImplPtr impl;
    ~Counted() { --impl->refusing; }
  } counted{impl};
  co_await write_and_maybe_close(*c, busy_response(), 11, false, impl->options.drain_time_limit);
  beast::flat_buffer buffer;
  co_await drain(*c, buffer, impl->options.drain_time_limit);
  boost::system::error_code ignored;
  c->stream.socket().close(ignored);
}

void refuse(const ImplPtr& impl, tcp::socket socket) {
  if (impl->refusing.fetch_add(1) < kRefusalDrains) {
    auto connection = std::make_shared<Connection>(std::move(socket));
    asio::co_spawn(connection->stream.get_executor(), refuse_connection(impl, connection),
                   asio::detached);
    return;
  }
  --impl->refusing;
  // Too many being drained already: the answer goes out if the socket takes
  // it at once, and the connection is closed.
  static const std::string busy = [] {
    std::ostringstream text;
    text << to_beast(busy_response(), 11, false);
    return text.str();
  }();
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(busy), ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Counts a connection task from its spawn to its end, however it ends.
class RunningTask {
 public:
  explicit RunningTask(ImplPtr impl) : impl_(std::move(impl)) {
    std::lock_guard lock(impl_->tasks.mutex());
    ++impl_->running;
  }
  ~RunningTask() {
    std::lock_guard lock(impl_->tasks.mutex());
    if (--impl_->running == 0) impl_->tasks.wake_all_locked();
  }
  RunningTask(const RunningTask&) = delete;
  RunningTask& operator=(const RunningTask&) = delete;

 private:
  ImplPtr impl_;
};

// Answers a request that is refused, closing the connection: the rest of its
// upload is then read and dropped for a while, so that the client sees the
// answer rather than a reset. The connection is the first to make room
// meanwhile. Nothing is written to a connection evicted first.
asio::awaitable<void> refuse_request(Connection& c, beast::flat_buffer& buffer,
                                     const HttpServerResponse& response, unsigned version,
                                     const HttpServerOptions& options) {
  if (!c.begin_request()) co_return;
  co_await write_and_maybe_close(c, response, version, false, options.request_time_limit);
  if (c.begin_draining()) co_await drain(c, buffer, options.drain_time_limit);
}

asio::awaitable<void> serve_connection(ImplPtr impl, std::shared_ptr<Connection> c,
                                       std::shared_ptr<RunningTask> counted) {
  const HttpServerOptions& options = impl->options;
  beast::flat_buffer buffer;
  for (;;) {
    if (!c->begin_waiting() || impl->stopping) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(options.body_limit);
    c->stream.expires_after(options.request_time_limit);
    auto [header_ec, header_n] =
        co_await http::async_read_header(c->stream, buffer, parser, kAsTuple);
    if (header_ec == http::error::body_limit) {  // a declared length over the limit
      co_await refuse_request(*c, buffer, options.body_too_large, 11, options);
      break;
    }
    if (header_ec == http::error::header_limit) {
      if (c->begin_request()) {
        co_await write_and_maybe_close(*c, HttpServerResponse{431, {}, {}}, 11, false,
                                       options.request_time_limit);
      }
      break;
    }
    if (header_ec) {
      // A closed, timed-out or garbled connection: an answer only when bytes of
      // a request came and the peer may still read.
      if (header_ec != http::error::end_of_stream && header_ec != beast::error::timeout &&
          header_ec != asio::error::operation_aborted &&
          header_ec != asio::error::connection_reset && header_ec != asio::error::bad_descriptor &&
          buffer.size() > 0 && c->begin_request()) {
        co_await write_and_maybe_close(*c, impl->unreadable(header_ec), 11, false,
                                       options.request_time_limit);
      }
      break;
    }
    auto& header = parser.get();
    const unsigned version = header.version();
    HttpServerRequest request = head_of(header);
    const HttpRoute* chosen = nullptr;
    HttpServerResponse response = impl->route(request, chosen);
    // A request no route takes, or whose sender the headers tell apart, is
    // answered from its header: its body is never read.
    std::optional<HttpServerResponse> refusal;
    if (chosen == nullptr) {
      refusal = std::move(response);
    } else if (chosen->authenticate) {
      refusal = chosen->authenticate(request.headers);
    }
    if (refusal) {
      if (!parser.is_done()) {
        co_await refuse_request(*c, buffer, *refusal, version, options);
        break;
      }
      // Nothing more of it is coming: the connection may go on.
      if (!c->begin_request()) break;
      const bool keep_alive = header.keep_alive() && !impl->stopping;
      co_await write_and_maybe_close(*c, *refusal, version, keep_alive, options.request_time_limit);
      if (!keep_alive) break;
      continue;
    }
    // A body whose sender a route vouched for is under way as a request. Any
    // other is not until it has all arrived (it may make room for a new client
    // meanwhile), and takes its bytes from the shared budget while it is held.
    std::optional<BudgetShare> share;
    if (chosen->authenticate) {
      if (!c->begin_request()) break;
    } else {
      share.emplace(impl);
      if (!c->begin_receiving()) break;
    }
    if (iequals(header[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, version};
      auto [ec, n] = co_await http::async_write(c->stream, go_on, kAsTuple);
      if (ec) break;
    }
    bool paid = true;
    const auto body_ec = co_await read_body(*c, buffer, parser, share ? &*share : nullptr, paid);
    if (!paid) {
      co_await refuse_request(*c, buffer, busy_response(), version, options);
      break;
    }
    if (body_ec == http::error::body_limit) {
      co_await refuse_request(*c, buffer, options.body_too_large, version, options);
      break;
    }
    if (body_ec) {
      if (body_ec != beast::error::timeout && body_ec != http::error::end_of_stream &&
          body_ec != asio::error::operation_aborted && body_ec != asio::error::bad_descriptor &&
          c->begin_request()) {
        co_await write_and_maybe_close(*c, impl->unreadable(body_ec), version, false,
                                       options.request_time_limit);
      }
      break;
    }
    if (!c->begin_request()) break;  // evicted while its body arrived
    c->stream.expires_never();
    auto message = parser.release();
    const bool wants_keep_alive = message.keep_alive();
    request.body = std::move(message.body());
    try {
      response = co_await chosen->handler(std::move(request));
    } catch (...) {
      response = HttpServerResponse{500, {}, {}};
    }
    const bool keep_alive = wants_keep_alive && !impl->stopping;
    co_await write_and_maybe_close(*c, response, version, keep_alive, options.request_time_limit);
    if (!keep_alive) break;
  }
  // Out of service from here: the place is free for the next client.
  c->state = Connection::kClosing;
  boost::system::error_code ignored;
  c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  c->stream.socket().close(ignored);
}

}  // namespace

std::expected<std::shared_ptr<HttpServer>, std::string> HttpServer::bind(
    asio::any_io_executor executor, const SocketAddress& address, std::vector<HttpRoute> routes,
    HttpServerOptions options) {
  options.max_connections = connection_bound(options.max_connections);
  auto impl = std::make_shared<Impl>(executor, std::move(routes), options);
  impl->budget_left = options.unauthenticated_body_budget;
  const std::string shown = address.to_string();
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address.ip, ec);
  if (ec) return std::unexpected("failed to bind " + shown + ": " + ec.message());
  const tcp::endpoint endpoint(ip, address.port);
  auto fail = [&](const boost::system::error_code& error) {
    return std::unexpected("failed to bind " + shown + ": " + error.message());
  };
  if (impl->acceptor.open(endpoint.protocol(), ec); ec) return fail(ec);
  if (impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(ec);
  if (impl->acceptor.bind(endpoint, ec); ec) return fail(ec);
  if (impl->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec);
  const auto bound = impl->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected("failed to read bound addr: " + ec.message());
  impl->local = SocketAddress{bound.address().to_string(), bound.port(), bound.address().is_v6()};
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
  stop();
}

const SocketAddress& HttpServer::local_address() const {
  return impl_->local;
}

asio::awaitable<void> HttpServer::serve() {
  ImplPtr impl = impl_;
  std::chrono::milliseconds pause{0};
  for (;;) {
    auto [ec, socket] =
        co_await impl->acceptor.async_accept(asio::make_strand(impl->executor), kAsTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
          impl->stopping || !impl->acceptor.is_open()) {
        co_return;
      }
      // A failed accept (too many files, a reset) costs that connection only;
      // the pending connection stays ready, so retrying at once would spin
      // for as long as the cause lasts.
      pause = pause.count() == 0 ? kFirstAcceptPause : std::min(pause * 2, kLongestAcceptPause);
      asio::steady_timer timer(impl->executor, pause);
      (void)co_await timer.async_wait(kAsTuple);
      if (impl->stopping) co_return;
      continue;
    }
    pause = std::chrono::milliseconds(0);
    if (!impl->make_room()) {
      refuse(impl, std::move(socket));
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(impl->mutex);
      impl->connections.push_back(connection);
    }
    auto counted = std::make_shared<RunningTask>(impl);
    asio::co_spawn(connection->stream.get_executor(),
                   serve_connection(impl, connection, std::move(counted)), asio::detached);
  }
}

asio::awaitable<void> HttpServer::closed() {
  ImplPtr impl = impl_;
  co_await impl->tasks.wait([&impl] { return impl->running == 0; });
}

void HttpServer::stop() {
  ImplPtr impl = impl_;
  if (impl->stopping.exchange(true)) return;
  asio::post(impl->executor, [impl] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl->close_connections(false);
}

void HttpServer::abort() {
  stop();
  impl_->close_connections(true);
}

}  // namespace kavo::util
