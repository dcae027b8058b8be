// A one-request-at-a-time HTTP server on 127.0.0.1 (port 0) for the HTTP tool
// tests: it records each raw request and answers with the scripted reply, or
// not at all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavo::engine::tools::testing {

// Serves scripted HTTP replies from a thread of its own, so a test can call base_url() and later
// look at what arrived. The constructor binds and listens before it starts the thread, which then
// loops through accept, read, record and answer until the listener is shut down. The request list
// and the held sockets are shared with the test's thread and guarded by one mutex, while the reply
// is not changed after construction and is read without it. Destruction has to wake the thread
// before joining it, and closes the descriptors only after that.
class RecordingHttpServer {
 public:
  struct Reply {
    std::string status_line = "200 OK";
    std::string body;
    bool answer = true;  // false: read the request and never answer
  };

  // Port 0 lets the kernel choose a free port, so getsockname has to read it back before
  // base_url() can be of use. The thread starts in the body, when the members declared after
  // thread_ are already initialised.
  explicit RecordingHttpServer(Reply reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingHttpServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    {
      // serve() may still be adding to held_ here, hence the lock; after the join the list has one
      // user and needs none. Shutting these sockets down ends the wait of a client that was left
      // without an answer.
      std::lock_guard lock(mutex_);
      for (int fd : held_) ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    ::close(listener_);
    for (int fd : held_) ::close(fd);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string request = read_request(fd);
      {
        // Recorded before the reply goes out, so a client that has its answer will find its
        // request in requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (!reply_.answer) {
        std::lock_guard lock(mutex_);
        held_.push_back(fd);
        continue;
      }
      std::string text = "HTTP/1.1 " + reply_.status_line +
                         "\r\nContent-Length: " + std::to_string(reply_.body.size()) +
                         "\r\nConnection: close\r\n\r\n" + reply_.body;
      std::size_t sent = 0;
      while (sent < text.size()) {
        // send may take only part of the text, so the loop resumes at the offset reached.
        // MSG_NOSIGNAL turns a client that hung up into an error instead of a SIGPIPE that would
        // kill the test process.
        auto n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }

  static std::string read_request(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      auto head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        for (const char* name : {"Content-Length: ", "content-length: "}) {
          auto at = buffer.find(name);
          // Both spellings are 16 characters long with the colon and space, so at + 16 is the
          // first digit. A name found after head_end belongs to the body and is ignored.
          if (at != std::string::npos && at < head_end) length = std::stoul(buffer.substr(at + 16));
        }
        // The 4 is the blank line's "\r\n\r\n": with head_end 50 and length 5 the request is
        // complete at 59 bytes.
        if (buffer.size() >= head_end + 4 + length) return buffer;
      }
      auto got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return buffer;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }

  Reply reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

}  // namespace kavo::engine::tools::testing
