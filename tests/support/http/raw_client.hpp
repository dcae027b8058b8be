// A plain-socket HTTP client for server tests: what goes over the wire is
// exactly the bytes a test writes, malformed or cut short as it likes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace kavo::testing {

// A connected socket to 127.0.0.1:port, closed with the object; `fd` is -1
// when the connection was refused. Reads give up after 10 s so that a server
// that never answers fails the test instead of hanging it. A signal that
// interrupts a call (a fuzzer's timeout alarm) neither refuses the connection
// nor cuts a send or a read short.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!connect_to(fd_, address)) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  void close_send() { ::shutdown(fd_, SHUT_WR); }

  // Closes at once with a reset instead of an orderly end.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

  // Whatever arrives until the text holds `marker`, or until the peer closes
  // when `marker` is empty.
  std::string receive_until(const std::string& marker) {
    std::string got;
    char buffer[4096];
    while (marker.empty() || got.find(marker) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  std::string receive_all() { return receive_until({}); }

  // Whether the server has sent something or closed, without waiting.
  bool answered() const {
    pollfd watched{fd_, POLLIN, 0};
    return ::poll(&watched, 1, 0) > 0;
  }

 private:
  // An interrupted connect() goes on in the kernel; calling it again would
  // only say that it is under way (or already made). Its outcome is awaited
  // instead: the socket turns writable, and SO_ERROR says whether it was taken.
  static bool connect_to(int fd, const sockaddr_in& address) {
    const auto* peer = reinterpret_cast<const sockaddr*>(&address);
    if (::connect(fd, peer, sizeof address) == 0) return true;
    if (errno != EINTR) return false;
    pollfd watched{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&watched, 1, -1);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    return ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }

  int fd_ = -1;
};

// A port on 127.0.0.1 that nothing listened on a moment ago, for servers
// whose port is configured rather than chosen at bind.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Sends `bytes` on a fresh connection and returns everything the server sends
// back until it closes; "<refused>" when nothing listens.
inline std::string talk(std::uint16_t port, const std::string& bytes, bool close_send = false) {
  RawConnection connection(port);
  if (!connection.connected()) return "<refused>";
  connection.send(bytes);
  if (close_send) connection.close_send();
  return connection.receive_all();
}

// A POST with a Content-Length, closing the connection after its reply.
inline std::string post(const std::string& path, const std::string& body,
                        const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace kavo::testing
