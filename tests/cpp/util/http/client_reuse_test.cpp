// Many transfers of one client at once, from several tasks: all succeed, and
// connections are kept and reused instead of one per request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "util/async/runtime.hpp"
#include "util/http/client.hpp"

namespace kavo::util {
namespace {

// A keep-alive HTTP/1.1 responder: every request gets "200" with the request body
// echoed. Counts the connections it accepted.
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    for (auto& worker : workers_) worker.join();
    for (int fd : connections_) ::close(fd);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/echo"; }
  int accepted() const { return accepted_.load(); }

 private:
  void accept_loop() {
    while (true) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      connections_.push_back(fd);
      workers_.emplace_back([fd] { serve(fd); });
    }
  }

  static void serve(int fd) {
    std::string buffer;
    char chunk[4096];
    while (true) {
      const auto head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        const auto at = buffer.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(buffer.substr(at + 16));
        if (buffer.size() >= head_end + 4 + length) {
          const std::string body = buffer.substr(head_end + 4, length);
          buffer.erase(0, head_end + 4 + length);
          const std::string reply =
              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body;
          if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
          continue;
        }
      }
      const auto got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<int> connections_;  // touched by the acceptor thread only, until it is joined
  std::vector<std::thread> workers_;
};

asio::awaitable<void> send_in_turn(std::shared_ptr<HttpClient> client, std::string url, int task,
                                   std::atomic<int>* echoed) {
  for (int round = 0; round < 10; ++round) {
    const std::string body = "task " + std::to_string(task) + " round " + std::to_string(round);
    auto reply =
        co_await client->send(HttpRequest{"POST", url, {{"content-type", "text/plain"}}, body});
    if (reply && reply->status == 200 && reply->body && *reply->body == body) ++*echoed;
  }
}

asio::awaitable<void> run_tasks(std::shared_ptr<HttpClient> client, std::string url, int tasks,
                                std::atomic<int>* echoed, asio::any_io_executor executor) {
  std::vector<JoinHandle> handles;
  for (int task = 0; task < tasks; ++task)
    handles.push_back(spawn(executor, send_in_turn(client, url, task, echoed)));
  for (auto& handle : handles) co_await handle.join();
}

TEST(HttpClientReuse, ConcurrentTransfersShareKeptConnections) {
  EchoServer server;
  auto client =
      HttpClient::create({std::chrono::milliseconds(5000), std::chrono::milliseconds(10000)});
  ASSERT_TRUE(client);
  constexpr int kTasks = 8;
  std::atomic<int> echoed{0};
  {
    MultiThreadRuntime runtime(4);
    runtime.block_on(run_tasks(*client, server.url(), kTasks, &echoed, runtime.executor()));
  }
  EXPECT_EQ(echoed.load(), kTasks * 10);
  // One connection per transfer running at the same time at most, not one per request.
  EXPECT_LE(server.accepted(), 16);
}

}  // namespace
}  // namespace kavo::util
