/*
 * Runs the webhook as a real server and talks to it over TCP. YAML goes through the factory's
 * build and then start, which yields a PluginHandle whose task serves on the worker threads; the
 * tests send raw requests to port_ and read the stored events back through the base fixture. A
 * test must have a started handle_ before it sends, and the server has to be cancelled and joined
 * before the base fixture goes away, which TearDown does unless the test has already done it.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "connector_fixture.hpp"
#include "connectors/http_inbound.hpp"
#include "http/raw_client.hpp"

namespace kavo::connectors {
namespace {

using kavo::testing::post;
using kavo::testing::RawConnection;
using kavo::testing::talk;
using namespace std::chrono_literals;

// Ends in a newline because further YAML lines may be joined on either side of it.
constexpr const char* kExtract = "extract: {stream_id: $.chat, content: $.text}\n";

// A webhook on 127.0.0.1 (a port that was free) over the fixture's file store,
// served by worker threads while the test talks to it over plain sockets.
class WebhookServerTest : public testing::ConnectorFixture {
 protected:
  // The server publishes into the base fixture's store, so it must have ended before the base is
  // torn down. handle_ is empty when no server was kept or the test has already stopped it.
  void TearDown() override {
    if (handle_) stop();
    ConnectorFixture::TearDown();
  }

  // Folds both stages into one error text. A failure of build gets the prefix "build: " and one of
  // start does not, which lets the failure table tell where an entry was refused.
  std::expected<PluginHandle, std::string> try_start(
      const std::string& yaml, RouterInProcess router = RouterInProcess::Running) {
    auto built = http_inbound_factory()->build("hook", testing::entry_yaml(yaml));
    if (!built) return std::unexpected("build: " + built.error());
    PluginStartContext started_with = context();
    // Decides what a held address means: with Running, start succeeds and goes on trying to bind;
    // with Absent, it returns the bind error.
    started_with.router = router;
    auto handle = workers_.block_on((*built)->start("hook", started_with));
    if (!handle) return std::unexpected(handle.error().message());
    return std::move(*handle);
  }

  // `settings` is pasted between two YAML lines, so it must be empty or consist of whole lines
  // that end in a newline.
  void start(const std::string& settings = "") {
    port_ = kavo::testing::free_port();
    auto handle = try_start("type: http_inbound\nport: " + std::to_string(port_) +
                            "\npath: /hook\n" + settings + kExtract);
    ASSERT_TRUE(handle) << handle.error();
    handle_ = std::move(*handle);
  }

  // Needs a started handle_. The cancel comes first, since the join would otherwise wait for a
  // server that nobody told to end; the reset keeps TearDown from stopping it a second time.
  void stop() {
    handle_->cancel.cancel();
    workers_.block_on(handle_->task.join());
    handle_.reset();
  }

  // Declared before handle_ and so destroyed after it: the runtime is still there when a remaining
  // handle goes.
  util::MultiThreadRuntime workers_{2};
  std::optional<PluginHandle> handle_;
  std::uint16_t port_ = 0;
};

std::string status_line(const std::string& reply) {
  // Without a line break find returns npos and the whole text comes back, so a marker such as
  // "<refused>" shows up unchanged in a failed comparison.
  return reply.substr(0, reply.find("\r\n"));
}

// The body of a chunked request: `size` bytes in chunks of 64 KiB.
std::string chunked(std::size_t size) {
  std::string out;
  constexpr std::size_t kChunk = 64 * 1024;
  // For 2,097,153 bytes this writes 32 full chunks of 65,536 and a last one of 1 byte. A size of 0
  // skips the loop and leaves only the end marker.
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(kChunk, size - done);
    char head[32];
    // Chunk sizes are hexadecimal in HTTP: a full chunk is announced as "10000".
    std::snprintf(head, sizeof head, "%zx\r\n", n);
    out += head + std::string(n, 'x') + "\r\n";
    done += n;
  }
  return out + "0\r\n\r\n";
}

// A JSON body of exactly `size` bytes.
std::string body_of_size(std::size_t size) {
  const std::string frame = R"({"chat":"c","text":""})";
  std::string body = frame;
  // The frame is 22 bytes long, so `size` must be at least 22 or the unsigned subtraction wraps.
  // The filler goes in before the closing quote and brace: a body of 2,097,152 bytes holds
  // 2,097,130 times y.
  body.insert(body.size() - 2, std::string(size - frame.size(), 'y'));
  return body;
}

TEST_F(WebhookServerTest, WhatTheServerAnswers) {
  start();
  constexpr std::size_t kLimit = 2'097'152;
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";
  const std::string chunked_head =
      "POST /hook HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string status;
    // An empty string is found at position 0 of whatever comes back, so such a row checks the
    // status line only.
    std::string contains;
  };
  // The limit is inclusive and holds for a counted as well as a chunked body. The announced case
  // sends headers alone: the 413 has to come from Content-Length, because a server waiting for the
  // body would never get it.
  const Case cases[] = {
      {"accepted", post("/hook", R"({"chat":"c","text":"hi"})"), "HTTP/1.1 200 OK",
       "Content-Length: 0\r\n\r\n"},
      {"a query after the path", post("/hook?from=tests", R"({"chat":"c","text":"q"})"),
       "HTTP/1.1 200 OK", ""},
      {"another path", post("/hook/", "{}"), "HTTP/1.1 404 Not Found", "Content-Length: 0\r\n\r\n"},
      {"another method", "GET /hook HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "Allow: POST\r\n"},
      {"not JSON", post("/hook", "{"), "HTTP/1.1 400 Bad Request",
       "Content-Type: application/json\r\n"},
      {"a body at the limit", post("/hook", body_of_size(kLimit)), "HTTP/1.1 200 OK", ""},
      {"one byte more", post("/hook", body_of_size(kLimit + 1)), "HTTP/1.1 413 Payload Too Large",
       too_large},
      {"one byte more, announced",
       "POST /hook HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(kLimit + 1) + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", too_large},
      {"chunked over the limit", chunked_head + chunked(kLimit + 1),
       "HTTP/1.1 413 Payload Too Large", too_large},
      {"a broken chunk", chunked_head + "zz\r\n", "HTTP/1.1 400 Bad Request",
       "Failed to buffer the request body: bad chunk"},
  };
  for (const Case& c : cases) {
    const std::string reply = talk(port_, c.request, true);
    EXPECT_EQ(status_line(reply), c.status) << c.what << ": " << reply.substr(0, 300);
    EXPECT_NE(reply.find(c.contains), std::string::npos) << c.what << ": " << reply.substr(0, 300);
    // Matters for the announced case: a body that is too large must be refused without first
    // inviting the client to send it.
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << c.what;
  }
  std::vector<std::string> texts;
  for (const auto& event : stored()) {
    const auto& message = std::get<events::UserMessageReceived>(event.kind.payload());
    // Two characters are enough to recognise a message and keep the 2 MiB text out of a failure
    // report.
    texts.push_back(std::get<llm::Message::User>(message.content.value).text.substr(0, 2));
  }
  // The order is that of the table, as each reply is awaited before the next request goes out.
  // Refused requests leave no event.
  EXPECT_EQ(texts, (std::vector<std::string>{"hi", "q", "yy"}));
}

// A peer that resets in the middle of its body, or leaves before its reply,
// costs its own connection only (and never the process a broken pipe).
TEST_F(WebhookServerTest, PeersThatLeaveEarlyCostOnlyTheirConnection) {
  // A write to a gone peer must not raise SIGPIPE, which would end the test.
  std::signal(SIGPIPE, SIG_DFL);
  start();
  {
    RawConnection cut(port_);
    std::string request = post("/hook", std::string(100, 'a'));
    // Leaves out the last 60 of the 100 body bytes, so the server is still waiting for the rest
    // when the reset arrives.
    cut.send(request.substr(0, request.size() - 60));
    cut.reset();
  }
  // Whether the reset lands before, during or after the reply is a matter of timing; repeating
  // gives several interleavings a chance.
  for (int i = 0; i < 20; ++i) {
    RawConnection gone(port_);
    gone.send(post("/hook", R"({"chat":"c","text":"gone"})"));
    gone.reset();
  }
  // Closed while the server still has two writes to make (the interim 100
  // and the reply): the second meets a reset socket.
  for (int i = 0; i < 20; ++i) {
    RawConnection gone(port_);
    gone.send(post("/hook", R"({"chat":"c","text":"gone"})", "Expect: 100-continue\r\n"));
  }
  // The server must still answer a newcomer. The "gone" messages are not counted, because how many
  // were stored depends on that timing.
  EXPECT_EQ(status_line(talk(port_, post("/hook", R"({"chat":"c","text":"last"})"))),
            "HTTP/1.1 200 OK");
}

TEST_F(WebhookServerTest, TwoHundredConnectionsAtOnce) {
  start();
  // All connections are opened before the first request is sent, so that they really exist side by
  // side.
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < 200; ++i) {
    connections.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(connections.back()->connected()) << i;
  }
  for (std::size_t i = 0; i < connections.size(); ++i) {
    // i % 7 spreads the messages over seven streams, c0 to c6, so many connections write to the
    // same stream at the same time.
    std::string request = post("/hook", R"({"chat":"c)" + std::to_string(i % 7) + R"(","text":"n)" +
                                            std::to_string(i) + "\"}");
    // "Connection: close" with its line break is 19 characters long. Once it is gone the server
    // keeps the connection open, and the reply has to be read up to its blank line instead of to
    // the end of the connection.
    request.replace(request.find("Connection: close\r\n"), 19, "");  // kept alive
    connections[i]->send(request);
  }
  for (auto& connection : connections) {
    EXPECT_EQ(status_line(connection->receive_until("\r\n\r\n")), "HTTP/1.1 200 OK");
  }
  EXPECT_EQ(stored().size(), 200u);
}

// After the signal nothing new is accepted, while a request already half sent
// is read to its end and answered.
TEST_F(WebhookServerTest, ShutdownLetsTheRequestInFlightFinish) {
  start();
  const std::string body = R"({"chat":"c","text":"late"})";
  RawConnection in_flight(port_);
  in_flight.send("POST /hook HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n");
  // The answer to Expect shows that the server is reading this request.
  ASSERT_NE(in_flight.receive_until("\r\n\r\n").find("100 Continue"), std::string::npos);
  // Sends 5 of the 26 bytes, which leaves the request unfinished when the shutdown begins.
  in_flight.send(body.substr(0, 5));
  // Cancels without joining: this same thread still has to send the rest of the body, and the task
  // is meant to wait for it.
  handle_->cancel.cancel();
  bool refused = false;
  // The listener closes some time after the cancel, so probing goes on for up to 1000 rounds of 5
  // ms. The rest of the body is sent after a refusal has been seen, which shows that the request
  // outlives the listener.
  for (int attempt = 0; attempt < 1000 && !refused; ++attempt) {
    RawConnection probe(port_);
    refused = !probe.connected();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(refused);
  in_flight.send(body.substr(5));
  const std::string reply = in_flight.receive_all();
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  // The client did not ask for this header; the server announces that it will not keep the
  // connection.
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  workers_.block_on(handle_->task.join());
  // Already joined, so TearDown must find nothing to stop.
  handle_.reset();
  ASSERT_EQ(stored().size(), 1u);
}

// A listening socket on 127.0.0.1 standing for another process that holds the
// address; -1 when it cannot be made.
int listen_on_a_free_loopback_port(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The steps run left to right and stop at the first failure. `port` is written only after all of
  // them succeeded.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  // The caller owns the descriptor and holds the address until closing it.
  return fd;
}

// Serve waits for an address another process holds: it says so once, binds
// it when that process lets go, and takes deliveries from then on.
TEST_F(WebhookServerTest, ServeBindsAnAddressOnceAnotherProcessLetsItGo) {
  const int other = listen_on_a_free_loopback_port(port_);
  ASSERT_GE(other, 0);
  const std::string at = std::to_string(port_);

  auto handle = try_start("type: http_inbound\npath: /hook\nport: " + at + "\n" + kExtract);
  ASSERT_TRUE(handle) << handle.error();
  handle_ = std::move(*handle);
  EXPECT_EQ(handle_->notice, "waits for its address: failed to bind listener on 127.0.0.1:" + at +
                                 ": Address already in use; tries again every 2 s");
  ::close(other);
  // Tries come 2 s apart, so 20 s leaves room for several before the test gives up.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string reply = "<refused>";
  while (reply == "<refused>" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    reply = talk(port_, post("/hook", R"({"chat":"c","text":"late"})"), true);
  }
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << reply;
  // The refused attempts never reached the server, so just the answered one is stored.
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(WebhookServerTest, BuildAndStartFailures) {
  const std::uint16_t port = kavo::testing::free_port();
  const std::string at = std::to_string(port);
  // Something else listens on `taken`.
  std::uint16_t taken_port = 0;
  const int other = listen_on_a_free_loopback_port(taken_port);
  ASSERT_GE(other, 0);
  const std::string taken = std::to_string(taken_port);
  struct Case {
    std::string yaml;
    std::string error;
  };
  // Errors without "build: " come from start, where the address is parsed and bound. The bare
  // '::1' passes the loopback check in build and is refused only by that parsing. Entries with
  // port 1 fail in build, so this port is never bound.
  const Case cases[] = {
      {"port: " + taken + "\n" + kExtract,
       "failed to bind listener on 127.0.0.1:" + taken + ": Address already in use"},
      {"host: localhost\nauth: {type: bearer, token: t}\nport: " + at + "\n" + kExtract,
       "invalid configuration: invalid host/port 'localhost:" + at +
           "': invalid socket address syntax"},
      {"host: '::1'\nport: " + at + "\n" + kExtract,
       "invalid configuration: invalid host/port '::1:" + at + "': invalid socket address syntax"},
      {"port: 1\nextract: {stream_id: $.a, content: 'text'}",
       "build: invalid configuration: extract.content: invalid JSONPath 'text': "},
      {"port: 1\nextract: {stream_id: $.a, content: $.b, user: '$.'}",
       "build: invalid configuration: extract.user: invalid JSONPath '$.': "},
      {"port: 1\nextract: {stream_id: $.a, content: $.b, correlation_id: '$[01]'}",
       "build: invalid configuration: extract.correlation_id: invalid JSONPath '$[01]': "},
      {"port: 1\npath: hook\n" + std::string(kExtract),
       "build: invalid configuration: http_inbound: path must begin with '/'"},
      {"port: 1\nhost: 10.1.2.3\n" + std::string(kExtract),
       "build: invalid configuration: http_inbound: auth 'none' is only allowed on a loopback "
       "host"},
      {"port: '1'\n" + std::string(kExtract), "build: port: invalid type: string, expected u16"},
  };
  for (const Case& c : cases) {
    // A process without a router goes on without a webhook whose address is held.
    auto handle = try_start("type: http_inbound\n" + c.yaml, RouterInProcess::Absent);
    ASSERT_FALSE(handle) << c.yaml;
    // Compared by prefix, because a JSONPath or bind error may go on with details after the part
    // that matters here.
    EXPECT_TRUE(handle.error().starts_with(c.error)) << c.yaml << "\n" << handle.error();
  }
  ::close(other);

  // The same IPv6 literal in brackets binds, where this machine has IPv6.
  const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  // A trial bind to ::1 with port 0 finds out whether IPv6 works here; without it the bracket case
  // is skipped, not failed.
  const bool has_v6 =
      v6 >= 0 && ::bind(v6, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  if (v6 >= 0) ::close(v6);
  if (has_v6) {
    auto handle = try_start("type: http_inbound\nhost: '[::1]'\nport: " + at + "\n" + kExtract);
    ASSERT_TRUE(handle) << handle.error();
    // Kept in handle_ so that TearDown stops the server.
    handle_ = std::move(*handle);
  }
}

}  // namespace
}  // namespace kavo::connectors
