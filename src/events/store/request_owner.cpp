#include "events/store/request_owner.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace kavo::events::store {
namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::optional<std::string> boot_id(const std::string& proc_root) {
  auto text = read_small_file(proc_root + "/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  if (text->empty()) return std::nullopt;
  return text;
}

std::optional<ProcStat> stat_of(const std::string& proc_root, std::int64_t pid) {
  auto text = read_small_file(proc_root + "/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

}  // namespace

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
    auto boot = boot_id("/proc");
    const std::int64_t pid = ::getpid();
    auto stat = stat_of("/proc", pid);
    if (!boot || !stat) return std::nullopt;
    return RequestOwner{std::move(*boot), pid, stat->start_ticks};
  }();
  return owner;
}

// The machine's boot does not change while this process runs: read once.
static std::optional<std::string> boot_id_of(const std::string& proc_root) {
  if (proc_root != "/proc") return boot_id(proc_root);
  static const std::optional<std::string> boot = boot_id("/proc");
  return boot;
}

bool request_owner_alive(const RequestOwner& owner, const std::string& proc_root) {
  auto boot = boot_id_of(proc_root);
  if (!boot || *boot != owner.boot_id || owner.pid <= 0) return false;
  auto stat = stat_of(proc_root, owner.pid);
  if (!stat) return false;
  return stat->state != 'Z' && stat->start_ticks == owner.start_ticks;
}

bool request_owner_known_dead(const RequestOwner& owner, const std::string& proc_root) {
  auto boot = boot_id_of(proc_root);
  if (!boot || *boot != owner.boot_id) return false;
  return !request_owner_alive(owner, proc_root);
}

}  // namespace kavo::events::store
