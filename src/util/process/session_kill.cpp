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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kavo::util {
namespace {

// Looks after signalling for SIGKILL: each look finds what forked during the last.
constexpr int kKillRounds = 8;
// More processes below one leader than any session of a shell holds: a bound
// on a walk that pids reused under it could otherwise lead astray.
constexpr std::size_t kMostBelow = std::size_t{1} << 16;

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, CloseDir>;

std::optional<pid_t> pid_named(const char* name) {
  if (name[0] < '1' || name[0] > '9') return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name, name + std::strlen(name), pid);
  if (error != std::errc() || *end != '\0') return std::nullopt;
  return pid;
}

// What a live process's stat says of where it belongs.
struct Placement {
  pid_t parent = -1;
  pid_t session = -1;
};

// Where process `pid` belongs when it is alive (not a zombie).
std::optional<Placement> live_placement(int proc_fd, pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
  const int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  const std::string_view stat(buffer, static_cast<std::size_t>(got));
  // "pid (comm) state ppid pgrp session ...": the name may hold anything, so
  // the fields are read after its last ")".
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::string_view fields[4];
  for (auto& field : fields) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  auto number = [](std::string_view text) -> std::optional<pid_t> {
    pid_t value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  };
  const auto parent = number(fields[1]);
  const auto session = number(fields[3]);
  if (!parent || !session) return std::nullopt;
  return Placement{*parent, *session};
}

// A process to signal and what must still hold of it when it is signalled.
struct Wanted {
  pid_t pid;
  // The session it must be in; -1 for any.
  pid_t session = -1;
  // The parent it must have; -1 for any.
  pid_t parent = -1;
};

bool holds(const std::optional<Placement>& placement, const Wanted& wanted) {
  return placement && (wanted.session < 0 || placement->session == wanted.session) &&
         (wanted.parent < 0 || placement->parent == wanted.parent);
}

// Signals `wanted.pid` if it is still the process wanted. Held by a pidfd and
// looked at again, the process cannot be another one that took its id in
// between.
bool signal_member(int proc_fd, const Wanted& wanted, int signal) {
  if (!holds(live_placement(proc_fd, wanted.pid), wanted)) return false;
  const int pidfd = ::pidfd_open(wanted.pid, 0);
  if (pidfd < 0) return false;
  const bool sent = holds(live_placement(proc_fd, wanted.pid), wanted) &&
                    ::pidfd_send_signal(pidfd, signal, nullptr, 0) == 0;
  ::close(pidfd);
  return sent;
}

// Signals what `wanted` holds; true when one of them had not been signalled
// before (a process already killed may take a moment to die, and is not a
// reason to look again).
bool signal_members(int proc_fd, const std::vector<Wanted>& wanted, int signal,
                    std::unordered_set<pid_t>& signalled) {
  bool new_one = false;
  for (const Wanted& one : wanted) {
    if (signal_member(proc_fd, one, signal) && signalled.insert(one.pid).second) {
      new_one = true;
    }
  }
  return new_one;
}

// One look through the whole of /proc for members of `session`.
std::vector<Wanted> every_process(pid_t session) {
  std::vector<Wanted> pids;
  DirPtr proc(::opendir("/proc"));
  if (!proc) return pids;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (auto pid = pid_named(entry->d_name)) pids.push_back(Wanted{*pid, session});
  }
  return pids;
}

// Appends the children of every thread of `pid`; false when the lists cannot
// be read although the process is there.
bool append_children(int proc_fd, pid_t pid, std::vector<Wanted>& out) {
  char path[64];
  std::snprintf(path, sizeof path, "%d/task", static_cast<int>(pid));
  const int task_fd = ::openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (task_fd < 0) return true;  // gone
  DirPtr tasks(::fdopendir(task_fd));
  if (!tasks) {
    ::close(task_fd);
    return true;
  }
  while (const dirent* entry = ::readdir(tasks.get())) {
    if (!pid_named(entry->d_name)) continue;
    std::snprintf(path, sizeof path, "%s/children", entry->d_name);
    const int fd = ::openat(task_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT && ::faccessat(task_fd, entry->d_name, F_OK, 0) == 0) return false;
      continue;  // the thread ended
    }
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
    ::close(fd);
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find(' '), rest.size());
      pid_t child = 0;
      const auto [stop, error] = std::from_chars(rest.data(), rest.data() + end, child);
      if (error == std::errc() && stop == rest.data() + end && child > 0) {
        out.push_back(Wanted{child, -1, pid});
      }
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  return true;
}

// Every process below `ancestor`, whatever its group or session, each to be
// signalled only while its parent is still the one it was found under: a
// process whose id passed to another meanwhile is then still below.
std::optional<std::vector<Wanted>> descendants(int proc_fd, pid_t ancestor) {
  std::vector<Wanted> found;
  if (!append_children(proc_fd, ancestor, found)) return std::nullopt;
  for (std::size_t next = 0; next < found.size() && found.size() < kMostBelow; ++next) {
    if (!append_children(proc_fd, found[next].pid, found)) return std::nullopt;
  }
  return found;
}

// Every process of the machine, each to be signalled only while `parent` is
// its parent: the children of a process whose lists the kernel does not keep.
std::vector<Wanted> every_process_below(pid_t parent) {
  std::vector<Wanted> pids = every_process(-1);
  for (Wanted& one : pids) one.parent = parent;
  return pids;
}

}  // namespace

void kill_session(pid_t session, int signal) {
  if (session <= 1 || session == ::getsid(0)) return;
  DirPtr proc(::opendir("/proc"));
  if (!proc) return;
  const int proc_fd = ::dirfd(proc.get());
  std::unordered_set<pid_t> signalled;
  const int rounds = signal == SIGKILL ? kKillRounds : 1;
  for (int round = 0; round < rounds; ++round) {
    if (!signal_members(proc_fd, every_process(session), signal, signalled)) return;
  }
}

bool kill_descendants(pid_t ancestor) {
  if (ancestor <= 1 || ancestor == ::getpid()) return true;
  DirPtr proc(::opendir("/proc"));
  if (!proc) return false;
  const int proc_fd = ::dirfd(proc.get());
  std::unordered_set<pid_t> signalled;
  for (int round = 0; round < kKillRounds; ++round) {
    auto below = descendants(proc_fd, ancestor);
    if (!below) return false;
    if (!signal_members(proc_fd, *below, SIGKILL, signalled)) break;
  }
  return true;
}

std::size_t signal_children(pid_t parent, int signal) {
  if (parent <= 1 || parent == ::getpid()) return 0;
  DirPtr proc(::opendir("/proc"));
  if (!proc) return 0;
  const int proc_fd = ::dirfd(proc.get());
  std::vector<Wanted> children;
  if (!append_children(proc_fd, parent, children)) children = every_process_below(parent);
  std::size_t sent = 0;
  for (const Wanted& child : children) {
    if (signal_member(proc_fd, child, signal)) ++sent;
  }
  return sent;
}

}  // namespace kavo::util
