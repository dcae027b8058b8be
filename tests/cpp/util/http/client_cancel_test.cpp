// Abandoning an awaited transfer: a peer that accepts the connection and never
// answers must not keep the blocking pool busy once the caller has gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <variant>

#include "util/async/runtime.hpp"
#include "util/http/client.hpp"

namespace kavo::util {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// A listening socket whose connections complete in the backlog and are never read.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "cannot listen";
    port_ = ntohs(address.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/messages"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

asio::awaitable<bool> send_loses_to_timer(std::shared_ptr<HttpClient> client, std::string url) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
  auto winner = co_await (client->send(HttpRequest{"POST", url, {}, "{}"}) ||
                          timer.async_wait(asio::use_awaitable));
  co_return winner.index() == 1;
}

TEST(HttpClientCancel, DroppedAwaitAbandonsTheTransfer) {
  SilentPeer peer;
  auto client =
      HttpClient::create({std::chrono::milliseconds(5000), std::chrono::milliseconds(30000)});
  ASSERT_TRUE(client);
  const auto started = std::chrono::steady_clock::now();
  {
    CurrentThreadRuntime runtime;
    EXPECT_TRUE(runtime.block_on(send_loses_to_timer(*client, peer.url())));
  }  // the runtime waits here for its blocking jobs, the transfer among them
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(HttpClientCancel, TotalTimeoutEndsASilentExchange) {
  SilentPeer peer;
  auto client =
      HttpClient::create({std::chrono::milliseconds(5000), std::chrono::milliseconds(200)});
  ASSERT_TRUE(client);
  CurrentThreadRuntime runtime;
  const auto reply = runtime.block_on((*client)->send(HttpRequest{"POST", peer.url(), {}, "{}"}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), HttpError::Kind::Transport);
}

}  // namespace
}  // namespace kavo::util
