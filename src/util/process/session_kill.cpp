#include "util/process/session_kill.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace kavo::util {
namespace {

// Looks after signalling for SIGKILL: each look finds what forked during the last.
constexpr int kKillRounds = 8;

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The session of process `pid` when it is alive (not a zombie), else -1.
pid_t live_session_of(int proc_fd, const char* pid) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/stat", pid);
  const int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buffer[1024];
  const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (got <= 0) return -1;
  const std::string_view stat(buffer, static_cast<std::size_t>(got));
  // "pid (comm) state ppid pgrp session ...": the name may hold anything, so
  // the fields are read after its last ")".
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return -1;
  std::string_view rest = stat.substr(close + 1);
  std::string_view fields[4];
  for (auto& field : fields) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (fields[0] == "Z" || fields[0] == "X") return -1;
  pid_t session = -1;
  const auto [end, error] =
      std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), session);
  if (error != std::errc() || end != fields[3].data() + fields[3].size()) return -1;
  return session;
}

// One look through /proc; true when some process was signalled.
bool signal_members(pid_t session, int signal) {
  std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
  if (!proc) return false;
  const int proc_fd = ::dirfd(proc.get());
  bool found = false;
  while (const dirent* entry = ::readdir(proc.get())) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name, name + std::strlen(name), pid);
    if (error != std::errc() || *end != '\0') continue;
    if (live_session_of(proc_fd, name) != session) continue;
    // Held by a pidfd and looked at again, the process cannot be another one
    // that took its id in between.
    const int pidfd = ::pidfd_open(pid, 0);
    if (pidfd < 0) continue;
    if (live_session_of(proc_fd, name) == session &&
        ::pidfd_send_signal(pidfd, signal, nullptr, 0) == 0) {
      found = true;
    }
    ::close(pidfd);
  }
  return found;
}

}  // namespace

void kill_session(pid_t session, int signal) {
  if (session <= 1 || session == ::getsid(0)) return;
  const int rounds = signal == SIGKILL ? kKillRounds : 1;
  for (int round = 0; round < rounds; ++round) {
    if (!signal_members(session, signal)) return;
  }
}

}  // namespace kavo::util
