#include "util/process/child_reaper.hpp"

#include <sys/epoll.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kavo::util {

struct ChildReaper::State {
  UniqueFd epoll;
  mutable std::mutex mutex;
  std::unordered_map<int, UniqueFd> children;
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

}  // namespace

ChildReaper::ChildReaper() : state_(new State) {
  state_->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  std::thread([state = state_] {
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
  }).detach();
}

ChildReaper& ChildReaper::instance() {
  // Never destroyed: its thread may still be reaping while the process exits.
  static ChildReaper* reaper = new ChildReaper();
  return *reaper;
}

void ChildReaper::adopt(UniqueFd pidfd) {
  if (!pidfd.valid()) return;
  if (reap(pidfd.get())) return;
  std::lock_guard lock(state_->mutex);
  epoll_event interest{};
  interest.events = EPOLLIN;
  interest.data.fd = pidfd.get();
  if (::epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, pidfd.get(), &interest) != 0) {
    // Without a watch the child still must not stay a zombie: wait for it on a
    // thread of its own.
    std::thread([fd = std::move(pidfd)] {
      siginfo_t info;
      while (::waitid(P_PIDFD, static_cast<id_t>(fd.get()), &info, WEXITED) != 0 &&
             errno == EINTR) {
      }
    }).detach();
    return;
  }
  int fd = pidfd.get();
  state_->children.emplace(fd, std::move(pidfd));
}

std::size_t ChildReaper::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->children.size();
}

}  // namespace kavo::util
