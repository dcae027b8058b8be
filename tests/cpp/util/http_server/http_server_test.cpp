#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/raw_client.hpp"
#include "util/async/runtime.hpp"
#include "util/http_server/http_server.hpp"

namespace kavo::util {
namespace {

using namespace std::chrono_literals;

TEST(SocketAddress, OnlyLiteralAddressesWithAPort) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:8443", "127.0.0.1:8443", true},
      {"127.9.8.7:0", "127.9.8.7:0", true},
      {"0.0.0.0:8443", "0.0.0.0:8443", false},
      {"[::1]:8443", "[::1]:8443", true},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80", false},
      {"[::]:80", "[::]:80", false},
      {"localhost:8443", nullptr, false},
      {"127.0.0.1", nullptr, false},
      {"256.1.1.1:80", nullptr, false},
      {"1.2.3.4:65536", nullptr, false},
      {"1.2.3.4:-1", nullptr, false},
      {"1.2.3.4:", nullptr, false},
      {"[::1]", nullptr, false},
      {"::1:80", nullptr, false},
      {"[127.0.0.1]:80", nullptr, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_address(c.text);
    if (c.shown == nullptr) {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), "invalid socket address syntax");
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->to_string(), c.shown);
    EXPECT_EQ(parsed->is_loopback(), c.loopback) << c.text;
  }
}

using kavo::testing::post;
using kavo::testing::talk;

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpServerOptions options = {}) {
    std::vector<HttpRoute> routes;
    routes.push_back(
        {"POST", "/hook", [](HttpServerRequest request) -> asio::awaitable<HttpServerResponse> {
           std::string seen = request.path() == "/hook" ? "ok " : "? ";
           for (auto value : request.header_values("x-tag")) seen += std::string(value) + ";";
           co_return HttpServerResponse{201, {{"X-Seen", seen}}, request.body};
         }});
    routes.push_back({"PUT", "/hook", [](HttpServerRequest) -> asio::awaitable<HttpServerResponse> {
                        co_return HttpServerResponse{204, {}, {}};
                      }});
    // Tells its sender from an X-Key header, before the body.
    routes.push_back(
        {"POST", "/guarded",
         [](HttpServerRequest request) -> asio::awaitable<HttpServerResponse> {
           co_return HttpServerResponse{201, {}, request.body};
         },
         [](const std::vector<HttpHeader>& headers) -> std::optional<HttpServerResponse> {
           for (const auto& header : headers)
             if (header.name == "X-Key" && header.value == "k") return std::nullopt;
           return HttpServerResponse{401, {}, "who?"};
         }});
    auto bound = HttpServer::bind(runtime_.executor(), *parse_socket_address("127.0.0.1:0"),
                                  std::move(routes), options);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    server_ = *bound;
    port_ = server_->local_address().port;
    served_ = spawn(runtime_.executor(), server_->serve());
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (server_) runtime_.block_on(served_.join());
  }

  MultiThreadRuntime runtime_{2};
  std::shared_ptr<HttpServer> server_;
  JoinHandle served_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpServerTest, RoutesAndTheServersOwnAnswers) {
  HttpServerOptions options;
  options.body_limit = 1024;
  options.body_too_large = HttpServerResponse{413, {{"Content-Type", "text/plain"}}, "too big"};
  start(options);
  struct Case {
    const char* what;
    std::string request;
    std::string status_line;
    std::string contains;
  };
  const Case cases[] = {
      {"a route", post("/hook?x=1", "{}", "X-Tag: a\r\nx-tag: b\r\n"), "HTTP/1.1 201 Created",
       "X-Seen: ok a;b;"},
      {"another path", post("/other", "{}"), "HTTP/1.1 404 Not Found", "Content-Length: 0"},
      {"another method", "GET /hook HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "Allow: POST, PUT"},
      // Answered from the header: the body that never comes is not waited for.
      {"another path, body withheld",
       "POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n", "HTTP/1.1 404 Not Found",
       "Connection: close"},
      {"another method, body withheld",
       "GET /hook HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "Allow: POST, PUT"},
      {"another path, declared over the limit",
       "POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "too big"},
      {"a body at the limit", post("/hook", std::string(1024, 'a')), "HTTP/1.1 201 Created",
       std::string(1024, 'a')},
      {"a body over the limit", post("/hook", std::string(1025, 'a')),
       "HTTP/1.1 413 Payload Too Large", "too big"},
      {"chunked over the limit",
       "POST /hook HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
           std::string(1024, 'b') + "\r\n1\r\nb\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "too big"},
      {"headers over 8 KiB", post("/hook", "{}", "X-Big: " + std::string(9000, 'h') + "\r\n"),
       "HTTP/1.1 431", ""},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"expect continue", post("/hook", "{}", "Expect: 100-continue\r\n"), "HTTP/1.1 100 Continue",
       "HTTP/1.1 201 Created"},
  };
  for (const auto& c : cases) {
    const std::string reply = talk(port_, c.request);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.what << ": " << reply.substr(0, 200);
    EXPECT_NE(reply.find(c.contains), std::string::npos) << c.what << ": " << reply.substr(0, 300);
  }
}

TEST_F(HttpServerTest, KeepAliveServesRequestsInTurn) {
  start();
  std::string first = post("/hook", "one");
  first.replace(first.find("Connection: close\r\n"), 19, "");
  const std::string reply = talk(port_, first + post("/hook", "two"));
  const auto at_one = reply.find("\r\n\r\none");
  const auto at_two = reply.find("\r\n\r\ntwo");
  EXPECT_NE(at_one, std::string::npos) << reply;
  EXPECT_NE(at_two, std::string::npos) << reply;
  EXPECT_LT(at_one, at_two);
}

TEST_F(HttpServerTest, ASlowRequestIsCutOff) {
  HttpServerOptions options;
  options.request_time_limit = 200ms;
  start(options);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(talk(port_, "POST /hook HTTP/1.1\r\nHost: x\r\n"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
}

// Asks `request` on fresh connections until the reply starts with `status_line`.
bool answered_in_time(std::uint16_t port, const std::string& request,
                      const std::string& status_line) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (talk(port, request).starts_with(status_line)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(HttpServerTest, AFullTableClosesTheLongestWaitingAndRefusesOnlyWhenAllAreBusy) {
  HttpServerOptions options;
  options.max_connections = 2;
  start(options);
  // Neither sends a byte, then a header in part: neither has a request under
  // way, and a new client takes the place of the one that waited longest.
  const std::string head = "POST /hook HTTP/1.1\r\nHost: x\r\n";
  const std::string rest = "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
  for (const bool partly : {false, true}) {
    kavo::testing::RawConnection oldest(port_);
    kavo::testing::RawConnection newer(port_);
    if (partly) {
      oldest.send(head);
      newer.send(head);
    }
    EXPECT_TRUE(talk(port_, post("/hook", "{}")).starts_with("HTTP/1.1 201 Created")) << partly;
    oldest.send(partly ? rest : head + rest);
    newer.send(partly ? rest : head + rest);
    EXPECT_EQ(oldest.receive_all(), "") << partly;
    EXPECT_TRUE(newer.receive_all().starts_with("HTTP/1.1 201 Created")) << partly;
  }

  // Uploads whose body has not all arrived wait too, unless a route vouched
  // for their sender: two unvouched ones make room, the older first.
  const std::string unvouched =
      "POST /hook HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 4\r\n\r\n";
  {
    kavo::testing::RawConnection oldest(port_);
    oldest.send(unvouched + "ab");
    kavo::testing::RawConnection newer(port_);
    newer.send(unvouched);
    EXPECT_TRUE(answered_in_time(port_, post("/hook", "{}"), "HTTP/1.1 201 Created"));
    oldest.send("cd");
    newer.send("wxyz");
    EXPECT_EQ(oldest.receive_all(), "");
    EXPECT_TRUE(newer.receive_all().starts_with("HTTP/1.1 201 Created"));
  }

  // Two vouched uploads under way hold both places: only then is a client refused.
  const std::string upload =
      "POST /guarded HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nExpect: 100-continue\r\n"
      "Content-Length: 4\r\n\r\n";
  kavo::testing::RawConnection first(port_);
  kavo::testing::RawConnection second(port_);
  for (auto* uploading : {&first, &second}) {
    uploading->send(upload);
    ASSERT_NE(uploading->receive_until("\r\n\r\n").find("100 Continue"), std::string::npos);
  }
  const std::string refused = talk(port_, post("/hook", "{}"));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable")) << refused;
  EXPECT_NE(refused.find("Retry-After: 1"), std::string::npos) << refused;
  // The upload ends and its connection waits for the next request (once the
  // server is back to reading it): a client gets its place again.
  first.send("abcd");
  EXPECT_TRUE(first.receive_until("abcd").starts_with("HTTP/1.1 201 Created"));
  EXPECT_TRUE(answered_in_time(port_, post("/hook", "{}"), "HTTP/1.1 201 Created"));
  EXPECT_EQ(first.receive_all(), "");
  second.send("wxyz");
  EXPECT_TRUE(second.receive_until("wxyz").starts_with("HTTP/1.1 201 Created"));
}

TEST_F(HttpServerTest, AVouchingRouteRefusesFromTheHeadersAndOtherBodiesPayAsTheyArrive) {
  HttpServerOptions options;
  options.unauthenticated_body_budget = 100;
  start(options);
  // The refusal comes although the announced body never does.
  kavo::testing::RawConnection refused(port_);
  refused.send("POST /guarded HTTP/1.1\r\nHost: x\r\nX-Key: no\r\nContent-Length: 50\r\n\r\n");
  const std::string refusal = refused.receive_all();
  EXPECT_TRUE(refusal.starts_with("HTTP/1.1 401 Unauthorized")) << refusal;
  EXPECT_NE(refusal.find("who?"), std::string::npos) << refusal;

  // An upload that declared 90 bytes and sent 10 holds 10 of the 100 bytes;
  // once 60 have arrived, another 60 do not fit. The budget goes to the body
  // that arrives first: a probe served before the upload's 50 bytes were read
  // leaves them no room, and the upload is refused instead. Then start again.
  const std::string sixty(60, 'x');
  std::unique_ptr<kavo::testing::RawConnection> pending;
  bool probe_refused = false;
  for (int attempt = 0; attempt < 20 && !probe_refused; ++attempt) {
    pending = std::make_unique<kavo::testing::RawConnection>(port_);
    pending->send(
        "POST /hook HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 90\r\n\r\n");
    ASSERT_NE(pending->receive_until("\r\n\r\n").find("100 Continue"), std::string::npos);
    pending->send(std::string(10, 'p'));
    EXPECT_TRUE(talk(port_, post("/hook", sixty)).starts_with("HTTP/1.1 201 Created"));
    pending->send(std::string(50, 'p'));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!probe_refused && std::chrono::steady_clock::now() < deadline) {
      if (pending->answered()) {
        const std::string starved = pending->receive_all();
        EXPECT_TRUE(starved.starts_with("HTTP/1.1 503 Service Unavailable")) << starved;
        break;
      }
      probe_refused = talk(port_, post("/hook", sixty)).starts_with("HTTP/1.1 503");
      if (!probe_refused) std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(probe_refused);
  // A request no route takes is answered from its header, budget or not.
  EXPECT_TRUE(talk(port_, post("/other", sixty)).starts_with("HTTP/1.1 404 Not Found"));
  // A body whose sender the headers vouched for is not counted.
  EXPECT_TRUE(talk(port_, post("/guarded", sixty, "X-Key: k\r\n")).starts_with("HTTP/1.1 201"));
  pending->reset();
  EXPECT_TRUE(answered_in_time(port_, post("/hook", sixty), "HTTP/1.1 201 Created"));
}

TEST_F(HttpServerTest, AbortDropsTheUploadsThatStopLetsFinish) {
  start();
  kavo::testing::RawConnection trickling(port_);
  trickling.send(
      "POST /hook HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n");
  // The answer tells that the server holds the request; then a part of the body.
  ASSERT_NE(trickling.receive_until("\r\n\r\n").find("100 Continue"), std::string::npos);
  trickling.send("0123456789");
  server_->stop();
  const bool closed_after_stop = runtime_.block_on([this]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer wait(co_await asio::this_coro::executor, 300ms);
    auto first = co_await (server_->closed() || wait.async_wait(asio::use_awaitable));
    co_return first.index() == 0;
  }());
  EXPECT_FALSE(closed_after_stop) << "stop() must let the upload go on";
  server_->abort();
  runtime_.block_on(server_->closed());
  EXPECT_EQ(trickling.receive_all(), "");
}

double cpu_seconds() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(used.ru_utime) + seconds(used.ru_stime);
}

// Lowers the soft descriptor limit so that no new descriptor can be opened;
// puts it back when it goes.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit none = saved_;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &none);
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit saved_{};
};

TEST_F(HttpServerTest, AcceptsFailingForWantOfDescriptorsDoNotSpin) {
  start();
  // Sockets made before the limit drops; connecting needs no new descriptor,
  // accepting them does.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  double busy = 0;
  {
    NoFreeDescriptors limit;
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const double before = cpu_seconds();
    std::this_thread::sleep_for(1s);
    busy = cpu_seconds() - before;
  }
  EXPECT_LT(busy, 0.3) << "CPU seconds spent in one second of failing accepts";
  // With descriptors back, the waiting client is taken in and answered.
  const std::string request = post("/hook", "late");
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  timeval wait{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  ::close(client);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 201 Created")) << reply;
}

TEST_F(HttpServerTest, APortInUseAndAStoppedServer) {
  start();
  const std::string taken = "127.0.0.1:" + std::to_string(port_);
  auto second = HttpServer::bind(runtime_.executor(), *parse_socket_address(taken), {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "failed to bind " + taken + ": Address already in use");
  server_->stop();
  runtime_.block_on(served_.join());
  EXPECT_EQ(talk(port_, post("/hook", "{}")), "<refused>");
  // The port is free again at once.
  auto again = HttpServer::bind(runtime_.executor(), *parse_socket_address(taken), {});
  EXPECT_TRUE(again.has_value());
  server_.reset();
}

}  // namespace
}  // namespace kavo::util
