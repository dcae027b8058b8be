#include "events/store/request_owner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <expected>
#include <sstream>

#include "util/id/uuid_parse.hpp"
#include "util/process/environment_number.hpp"

namespace kavo::events::store {
namespace {

// The errno of a failed open or read: ENOENT and ESRCH mean the entry is not
// there, anything else that it could not be read.
std::expected<std::string, int> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::optional<std::string> read_link(const std::string& path) {
  char buffer[256];
  const ssize_t got = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (got <= 0 || static_cast<std::size_t>(got) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(got));
}

std::optional<std::string> boot_id(const std::string& proc_root) {
  auto text = read_small_file(proc_root + "/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  if (text->empty()) return std::nullopt;
  return std::move(*text);
}

// The pid namespace whose ids the /proc at `proc_root` shows, when they are
// this process's own: its "self" then names this process by the id getpid()
// gives. A /proc mounted for another namespace (a pid namespace entered
// without mounting its own /proc) shows ids that mean other processes here.
std::optional<std::string> pid_ns_seen(const std::string& proc_root) {
  auto self = read_link(proc_root + "/self");
  if (!self || *self != std::to_string(::getpid())) return std::nullopt;
  return read_link(proc_root + "/self/ns/pid");
}

// What the owner's /proc entry says: gone, unreadable, or its stat.
enum class Entry { Gone, Unreadable, Present };
struct EntryRead {
  Entry entry = Entry::Unreadable;
  ProcStat stat;
};

EntryRead entry_of(const std::string& proc_root, std::int64_t pid) {
  if (pid <= 0) return {Entry::Gone, {}};
  auto text = read_small_file(proc_root + "/" + std::to_string(pid) + "/stat");
  if (!text) {
    const bool gone = text.error() == ENOENT || text.error() == ESRCH;
    return {gone ? Entry::Gone : Entry::Unreadable, {}};
  }
  auto stat = parse_proc_stat(*text);
  if (!stat) return {Entry::Unreadable, {}};
  return {Entry::Present, *stat};
}

// The machine's boot and this process's namespace do not change while it
// runs: read once for the real /proc.
std::optional<std::string> boot_id_of(const std::string& proc_root) {
  if (proc_root != "/proc") return boot_id(proc_root);
  static const std::optional<std::string> boot = boot_id("/proc");
  return boot;
}

std::optional<std::string> pid_ns_of(const std::string& proc_root) {
  if (proc_root != "/proc") return pid_ns_seen(proc_root);
  static const std::optional<std::string> ns = pid_ns_seen("/proc");
  return ns;
}

// Same boot, and the owner's ids are the ones this process's /proc shows.
bool owner_in_view(const RequestOwner& owner, const std::string& proc_root) {
  auto boot = boot_id_of(proc_root);
  if (!boot || *boot != owner.boot_id) return false;
  if (owner.pid_ns.empty()) return true;
  auto ns = pid_ns_of(proc_root);
  return ns && *ns == owner.pid_ns;
}

constexpr std::chrono::seconds kDefaultRenewalBound{60};
constexpr std::chrono::milliseconds kLongestRenewalInterval{5000};

std::chrono::seconds renewal_bound_from_environment() {
  auto seconds = util::positive_number_from_environment("KAVO_OWNER_RENEWAL_BOUND_SECS");
  if (!seconds) return kDefaultRenewalBound;
  return std::chrono::seconds(*seconds);
}

}  // namespace

std::chrono::seconds owner_renewal_bound() {
  static const std::chrono::seconds bound = renewal_bound_from_environment();
  return bound;
}

std::chrono::milliseconds owner_renewal_interval() {
  const auto quarter =
      std::chrono::duration_cast<std::chrono::milliseconds>(owner_renewal_bound()) / 4;
  return std::min(quarter, kLongestRenewalInterval);
}

OwnerState judge_request_owner(const RequestOwner& owner, std::int64_t now_seconds,
                               std::chrono::seconds bound, const std::string& proc_root) {
  auto boot = boot_id_of(proc_root);
  if (!boot || *boot != owner.boot_id) return OwnerState::Unjudged;
  if (owner_in_view(owner, proc_root)) {
    auto read = entry_of(proc_root, owner.pid);
    if (read.entry == Entry::Gone) return OwnerState::Gone;
    if (read.entry == Entry::Present) {
      const bool same = read.stat.state != 'Z' && read.stat.start_ticks == owner.start_ticks;
      return same ? OwnerState::Alive : OwnerState::Gone;
    }
  }
  // Another pid namespace, or an entry this process may not read: the owner
  // holds only while it says it is alive.
  if (owner.renewed_at == 0) return OwnerState::Alive;
  return now_seconds - owner.renewed_at > bound.count() ? OwnerState::Gone : OwnerState::Alive;
}

std::string run_owner_key(std::string_view stream_id, std::string_view run_id) {
  std::string key(kRunOwnerPrefix);
  key.append(stream_id).append("#").append(run_id);
  return key;
}

std::optional<RunOwnerKey> parse_run_owner_key(std::string_view key) {
  if (!key.starts_with(kRunOwnerPrefix)) return std::nullopt;
  key.remove_prefix(kRunOwnerPrefix.size());
  // The run id is written as 36 characters of a hyphenated UUID.
  const auto hash = key.rfind('#');
  if (hash != std::string_view::npos && key.size() - hash - 1 == 36 &&
      util::parse_uuid(key.substr(hash + 1))) {
    return RunOwnerKey{std::string(key.substr(0, hash)), std::string(key.substr(hash + 1))};
  }
  return RunOwnerKey{std::string(key), std::nullopt};
}

std::optional<ProcStat> parse_proc_stat(const std::string& text) {
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After ")" come field 3 (state), 4, 5, ...: field 22 is the 20th of them.
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  ProcStat stat;
  for (int index = 3; index <= 22; ++index) {
    if (!(rest >> field)) return std::nullopt;
    if (index == 3) {
      if (field.size() != 1) return std::nullopt;
      stat.state = field[0];
    }
  }
  const char* end = field.data() + field.size();
  auto [ptr, ec] = std::from_chars(field.data(), end, stat.start_ticks);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return stat;
}

const std::optional<RequestOwner>& current_request_owner() {
  static const std::optional<RequestOwner> owner = []() -> std::optional<RequestOwner> {
    auto boot = boot_id_of("/proc");
    auto ns = pid_ns_of("/proc");
    const std::int64_t pid = ::getpid();
    auto read = entry_of("/proc", pid);
    // Without its namespace a note could be judged against the wrong ids.
    if (!boot || !ns || read.entry != Entry::Present) return std::nullopt;
    return RequestOwner{std::move(*boot), pid, read.stat.start_ticks, std::move(*ns)};
  }();
  return owner;
}

}  // namespace kavo::events::store
