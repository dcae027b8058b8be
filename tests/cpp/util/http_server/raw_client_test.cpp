// The raw test client under a signal that interrupts its calls, as a fuzzer's
// timeout alarm does: it waits again instead of giving up with what it has.
// The signal is sent only once the kernel reports the client's thread blocked
// in the call, so no test here depends on timing.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "http/raw_client.hpp"

namespace kavo::testing {
namespace {

std::atomic<int> interruptions{0};

void count_interruption(int) {
  interruptions.fetch_add(1);
}

// The handler is installed without SA_RESTART, so that a blocked recv() or
// send() returns EINTR; the test's thread is the client, and it holds the
// peer's end of the one connection the listener takes.
class InterruptedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction handled{};
    handled.sa_handler = count_interruption;
    sigemptyset(&handled.sa_mask);
    ::sigaction(SIGUSR1, &handled, &previous_);
    interruptions = 0;

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer (taken over by the accepted end) keeps what a
    // blocked send() needs to fill small and fixed.
    const int small = 64 * 1024;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 1), 0);
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }

  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
    ::sigaction(SIGUSR1, &previous_, nullptr);
  }

  void accept_peer() { peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }

  // Until the client's thread waits in system call `number`, as the kernel
  // reports it ("running" while it runs); false when `finished` comes first,
  // or when the report never shows it (a kernel that hides it): the guard
  // only keeps the test from hanging, and the test then fails.
  bool wait_until_blocked_in(long number, const std::atomic<bool>& finished) {
    const std::string path = "/proc/self/task/" + std::to_string(client_tid_) + "/syscall";
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished) {
      std::ifstream report(path);
      long current = -1;
      if (report >> current && current == number) return true;
      if (std::chrono::steady_clock::now() > guard) {
        never_blocked_ = true;
        return false;
      }
      std::this_thread::yield();
    }
    return false;
  }

  // Signals the client's thread and waits until its handler has run, that is
  // until the call it was blocked in has returned.
  void interrupt() const {
    const int before = interruptions.load();
    ::pthread_kill(client_thread_, SIGUSR1);
    while (interruptions.load() == before) std::this_thread::yield();
  }

  std::uint16_t port_ = 0;
  int listener_ = -1;
  int peer_ = -1;
  std::atomic<bool> never_blocked_{false};

 private:
  struct sigaction previous_{};
  const pid_t client_tid_ = ::gettid();
  const pthread_t client_thread_ = ::pthread_self();
};

TEST_F(InterruptedClient, ReadWaitsAgainAfterAnInterruption) {
  RawConnection client(port_);
  ASSERT_TRUE(client.connected());
  accept_peer();
  ASSERT_GE(peer_, 0);
  std::atomic<bool> finished{false};
  std::thread peer([&] {
    if (!wait_until_blocked_in(SYS_recvfrom, finished)) return;
    interrupt();
    // Only a client that reads again is there to take the answer.
    if (wait_until_blocked_in(SYS_recvfrom, finished)) ::send(peer_, "late", 4, MSG_NOSIGNAL);
  });
  // Without an answer the client gives up at its receive limit.
  const std::string got = client.receive_until("late");
  finished = true;
  peer.join();
  ASSERT_FALSE(never_blocked_) << "the kernel never showed the client waiting";
  EXPECT_EQ(got, "late");
  EXPECT_EQ(interruptions.load(), 1);
}

TEST_F(InterruptedClient, SendGoesOnAfterAnInterruption) {
  // Far more than the buffers between the two ends hold, so that send() blocks.
  const std::string bytes(16 << 20, 'x');
  RawConnection client(port_);
  ASSERT_TRUE(client.connected());
  accept_peer();
  ASSERT_GE(peer_, 0);
  std::atomic<bool> finished{false};
  std::size_t received = 0;
  std::thread peer([&] {
    // The first interruption finds part written, which send() returns; the
    // second finds the buffers still full and nothing written: EINTR.
    for (int k = 0; k < 2 && wait_until_blocked_in(SYS_sendto, finished); ++k) interrupt();
    char buffer[1 << 16];
    ssize_t n = 0;
    while ((n = ::recv(peer_, buffer, sizeof buffer, 0)) > 0)
      received += static_cast<std::size_t>(n);
  });
  client.send(bytes);
  finished = true;
  client.close_send();
  peer.join();
  ASSERT_FALSE(never_blocked_) << "the kernel never showed the client waiting";
  EXPECT_EQ(received, bytes.size());
  EXPECT_EQ(interruptions.load(), 2);
}

}  // namespace
}  // namespace kavo::testing
