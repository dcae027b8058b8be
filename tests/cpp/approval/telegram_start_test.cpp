/*
 * Starts a Telegram approval channel on loopback and checks which bind addresses it accepts, what
 * it says when the address is taken, and what its callback endpoint answers over real sockets.
 * Tests bind port 0 and read the address the system gave from `listening`, so they need no fixed
 * free port. The callback server makes progress while the test's runtime is driven, so a blocking
 * client has to sit on a second thread while the test polls an atomic flag in a coroutine. A
 * started channel is ended by moving it into stop().
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "approval/telegram_channel.hpp"
#include "channel_fixture.hpp"

namespace kavo::approval {
namespace {

using namespace testing;

TelegramChannelConfig config(std::string bind, std::optional<std::string> secret = std::nullopt) {
  TelegramChannelConfig c;
  c.bot_token = "123:abc";
  c.chat_id = -100;
  c.bind = std::move(bind);
  c.secret_token = std::move(secret);
  c.api_base_url = "http://127.0.0.1:9";  // nothing is sent in these tests
  return c;
}

// The `{}` stands for the bind text and is filled in by refusal(). The tests compare the whole
// message, so a change of wording in the channel has to be made here too.
const std::string kRefusal =
    "telegram approval channel refuses to bind non-loopback address {} without a `secret_token`: "
    "the callback endpoint would approve any pending action for anyone who can reach it. Set "
    "`secret_token` (Telegram's X-Telegram-Bot-Api-Secret-Token) or bind loopback behind a "
    "tunnel.";

std::string refusal(const std::string& address) {
  std::string text = kRefusal;
  return text.replace(text.find("{}"), 2, address);
}

// Sends raw bytes to 127.0.0.1:port and returns the reply until the server closes.
std::string talk(std::uint16_t port, const std::string& bytes) {
  // This call blocks its thread until the server closes or the time limit runs out. On the thread
  // that drives the runtime it would keep the server from ever answering, so callers use a
  // separate thread.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "<refused>";
  }
  // Five seconds without data end the read, so a silent server yields a short or empty reply
  // rather than a hung test.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  // Zero means the server closed the connection and a negative value an error or the time limit;
  // both end the loop. The requests carry `Connection: close`, so the end follows the reply
  // without waiting for the limit.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  ::close(fd);
  return reply;
}

class TelegramStartTest : public ChannelFixture {
 protected:
  // The channel object is a temporary that dies when this returns, while the RunningChannel lives
  // on. A running channel therefore must not depend on the object that started it.
  std::expected<RunningChannel, std::string> start(TelegramChannelConfig c) {
    return run(TelegramChannel("tg", std::move(c)).start(bus_));
  }
  void stop(RunningChannel channel) { run(std::move(channel).shutdown()); }
};

TEST_F(TelegramStartTest, BindTable) {
  struct Case {
    const char* bind;
    std::optional<std::string> secret;
    std::string error;  // empty: starts
  };
  const Case cases[] = {
      {"127.0.0.1:0", std::nullopt, ""},
      {"0.0.0.0:0", std::nullopt, refusal("0.0.0.0:0")},
      {"0.0.0.0:0", std::string("s"), ""},
      {"0.0.0.0:0", std::string(""), refusal("0.0.0.0:0")},
      {"[::1]:0", std::nullopt, ""},
      {"[::ffff:127.0.0.1]:0", std::nullopt, refusal("[::ffff:127.0.0.1]:0")},
      {"localhost:8443", std::nullopt,
       "invalid bind 'localhost:8443': invalid socket address syntax"},
      {"127.0.0.1", std::nullopt, "invalid bind '127.0.0.1': invalid socket address syntax"},
      {"256.1.1.1:80", std::nullopt, "invalid bind '256.1.1.1:80': invalid socket address syntax"},
  };
  for (const auto& c : cases) {
    auto started = start(config(c.bind, c.secret));
    if (c.error.empty()) {
      ASSERT_TRUE(started.has_value()) << c.bind << ": " << started.error();
      EXPECT_EQ(started->name, "tg");
      // The callback server, the sender of its own requests, the sender of handed ones.
      EXPECT_EQ(started->tasks.size(), 3u);
      ASSERT_TRUE(started->listening.has_value());
      // Port 0 asks the system for a free port; the channel must report the port it got, since the
      // other tests connect to that address.
      EXPECT_FALSE(started->listening->ends_with(":0")) << *started->listening;
      stop(std::move(*started));
    } else {
      ASSERT_FALSE(started.has_value()) << c.bind;
      EXPECT_EQ(started.error(), c.error);
    }
  }
}

// Under serve a channel whose address another process holds says so, runs
// nothing meanwhile (its process's askers hand their requests over), and
// takes the address once it is free.
TEST_F(TelegramStartTest, AWaitingChannelTakesTheAddressOnceItIsFree) {
  auto first = start(config("127.0.0.1:0"));
  ASSERT_TRUE(first.has_value()) << first.error();
  const std::string address = *first->listening;
  // Both channels share one bus. Giving up the first one's presence while its server keeps the
  // port makes the answers_as checks below speak about the waiting channel alone.
  first->presence.reset();
  // With BusyAddress::Wait a taken address is not an error: start succeeds, carries a notice and
  // has no listening address yet.
  auto waiting = run(TelegramChannel("tg", config(address), {}, BusyAddress::Wait).start(bus_));
  ASSERT_TRUE(waiting.has_value()) << waiting.error();
  EXPECT_EQ(waiting->notice,
            "kavo: approval channel 'tg' (telegram) waits for its address: "
            "failed to bind " +
                address + ": Address already in use; tries again every 2 s");
  EXPECT_FALSE(waiting->listening.has_value());
  EXPECT_FALSE(bus_->answers_as("tg"));

  // Stopping the first channel frees the port; the loop after it allows up to 3000 rounds of 10
  // ms, about 30 s, for a retry to take it.
  stop(std::move(*first));
  run([&]() -> asio::awaitable<void> {
    // A hang guard, not a timing expectation: the retry comes every 2 s.
    for (int i = 0; i < 3000 && !bus_->answers_as("tg"); ++i) co_await pause(10ms);
  }());
  EXPECT_TRUE(bus_->answers_as("tg"));
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  std::string reply;
  std::atomic<bool> done = false;
  // The client thread writes `reply` before it sets `done`, and the test reads `reply` after join,
  // so the string needs no lock.
  std::thread client([&] {
    reply = talk(port, "GET /telegram/callback HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    done = true;
  });
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 1000 && !done; ++i) co_await pause(10ms);
  }());
  client.join();
  // A 405 to a GET is enough to show that the waiting channel now serves the callback path on this
  // address.
  EXPECT_NE(reply.find("405 Method Not Allowed"), std::string::npos) << reply;
  stop(std::move(*waiting));
  EXPECT_FALSE(bus_->answers_as("tg"));
}

TEST_F(TelegramStartTest, APortInUseAndPressesThroughHttp) {
  auto first = start(config("127.0.0.1:0"));
  ASSERT_TRUE(first.has_value()) << first.error();
  const std::string address = *first->listening;
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  // Without BusyAddress::Wait the same conflict makes start fail at once with the bind error.
  auto second = start(config(address));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "failed to bind " + address + ": Address already in use");

  store(approval_request("a1", "tg"));
  // The data holds the approval id and the action, and the chat id -100 is the one config() sets.
  const std::string body =
      "{\"callback_query\":{\"data\":\"a1:approve\",\"message\":{\"chat\":{\"id\":-100}}}}";
  auto post = [&](const std::string& path, const std::string& type, const std::string& payload) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(payload.size()) +
           "\r\nConnection: close\r\n\r\n" + payload;
  };
  std::string replies;
  std::atomic<bool> done = false;
  std::thread client([&] {
    // Each request uses its own connection and aims at one answer: the GET at 405 with an Allow
    // header, the wrong path at 404, text/plain at 415, 70000 blanks at 413, and the valid press,
    // sent last, at 200.
    replies +=
        talk(port, "GET /telegram/callback HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    replies += talk(port, post("/other", "application/json", body));
    replies += talk(port, post("/telegram/callback", "text/plain", body));
    replies += talk(port, post("/telegram/callback", "application/json", std::string(70000, ' ')));
    replies += talk(port, post("/telegram/callback", "application/json", body));
    done = true;
  });
  run([&]() -> asio::awaitable<void> {
    // The server runs only while this runtime is driven.
    for (int i = 0; i < 1000 && !done; ++i) {
      co_await pause(10ms);
    }
  }());
  client.join();
  for (const char* status : {"405 Method Not Allowed", "Allow: POST", "404 Not Found",
                             "415 Unsupported Media Type", "413 Payload Too Large", "200 OK"}) {
    // The replies are searched as one text, so this shows that each status occurred but not which
    // request received it.
    EXPECT_NE(replies.find(status), std::string::npos) << status << "\n" << replies;
  }
  bool granted = false;
  for (const auto& event : log()) {
    if (const auto* g = event.kind.get_if<events::ApprovalGranted>()) {
      // Each grant in the log overwrites the flag, so the last one decides the result.
      granted = g->approval_id == "a1" && g->decided_by == "telegram";
    }
  }
  EXPECT_TRUE(granted);
  stop(std::move(*first));
}

}  // namespace
}  // namespace kavo::approval
