// Which process asked a pending request (an approval or a reasoning request):
// the machine's boot, the process id and the process's start time, which
// together tell a live asker from a dead one whose pid was reused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavo::events::store {

struct RequestOwner {
  std::string boot_id;
  std::int64_t pid = 0;
  std::uint64_t start_ticks = 0;  // field 22 of /proc/<pid>/stat

  friend bool operator==(const RequestOwner&, const RequestOwner&) = default;
};

// Runs are owned like requests: the process that runs a pipeline notes itself
// under the run stream's key, and the store forgets the note when the run's
// PipelineCompleted is appended.
inline constexpr std::string_view kRunOwnerPrefix = "run:";
[[nodiscard]] inline std::string run_owner_key(std::string_view stream_id) {
  return std::string(kRunOwnerPrefix) + std::string(stream_id);
}

// This process, read once from /proc; nothing when /proc cannot tell.
[[nodiscard]] const std::optional<RequestOwner>& current_request_owner();

// True when the owner's process still runs: same boot, its /proc entry
// present, not a zombie, and started at the same time. `proc_root` is "/proc"
// outside tests.
[[nodiscard]] bool request_owner_alive(const RequestOwner& owner,
                                       const std::string& proc_root = "/proc");

// True only when the owner surely no longer runs: it ran on this machine
// since its last boot and its process is gone. An owner of another boot (an
// earlier boot or another machine sharing the log) is not known dead.
[[nodiscard]] bool request_owner_known_dead(const RequestOwner& owner,
                                           const std::string& proc_root = "/proc");

// The start time (field 22) and state (field 3) of a /proc/<pid>/stat text;
// fields are counted after the last ")", so a command name holding ") " does
// not shift them.
struct ProcStat {
  char state = '?';
  std::uint64_t start_ticks = 0;
};
[[nodiscard]] std::optional<ProcStat> parse_proc_stat(const std::string& text);

}  // namespace kavo::events::store
