#include "util/process/child_reaper.hpp"

#include <sys/epoll.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "util/thread/thread_start.hpp"

namespace kavo::util {

struct ChildReaper::State {
  UniqueFd epoll;
  mutable std::mutex mutex;
  std::unordered_map<int, UniqueFd> children;
  bool watching = false;
};

namespace {

// True once the child behind `pidfd` is gone: reaped now, or not ours to
// reap any more (the error says so), which ends the watch either way.
bool reap(int pidfd) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) {
    return errno != EINTR;
  }
  return info.si_pid != 0;
}

// Waits for the end of a child that has been sent SIGKILL, and reaps it.
void reap_now(int pidfd) {
  siginfo_t info;
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

}  // namespace

ChildReaper::ChildReaper() : state_(new State) {
  state_->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
}

void ChildReaper::watch(State* state) {
  std::array<epoll_event, 32> ready{};
  for (;;) {
    int count = ::epoll_wait(state->epoll.get(), ready.data(), ready.size(), -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(state->mutex);
    for (int i = 0; i < count; ++i) {
      int fd = ready[i].data.fd;
      if (!reap(fd)) continue;
      ::epoll_ctl(state->epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
      state->children.erase(fd);
    }
  }
}

ChildReaper& ChildReaper::instance() {
  // Never destroyed: its thread may still be reaping while the process exits.
  static ChildReaper* reaper = new ChildReaper();
  return *reaper;
}

void ChildReaper::adopt(UniqueFd pidfd) noexcept {
  if (!pidfd.valid()) return;
  if (reap(pidfd.get())) return;
  if (watch_for(pidfd)) return;
  // Without a watch the child still must not stay a zombie: wait for it on a
  // thread of its own, or, failing that, here; it was sent SIGKILL.
  const int fd = pidfd.get();
  if (start_detached_thread([fd] {
        reap_now(fd);
        ::close(fd);
      })) {
    (void)pidfd.release();
    return;
  }
  reap_now(fd);
}

bool ChildReaper::watch_for(UniqueFd& pidfd) noexcept {
  std::lock_guard lock(state_->mutex);
  // Started with the first child to wait for, so that a limit met then costs
  // that child a wait, not the process.
  if (!state_->watching) {
    state_->watching = start_detached_thread([state = state_] { watch(state); }).has_value();
    if (!state_->watching) return false;
  }
  epoll_event interest{};
  interest.events = EPOLLIN;
  interest.data.fd = pidfd.get();
  if (::epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, pidfd.get(), &interest) != 0) return false;
  try {
    state_->children.emplace(pidfd.get(), std::move(pidfd));
  } catch (const std::bad_alloc&) {
    ::epoll_ctl(state_->epoll.get(), EPOLL_CTL_DEL, pidfd.get(), nullptr);
    return false;
  }
  return true;
}

std::size_t ChildReaper::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->children.size();
}

}  // namespace kavo::util
