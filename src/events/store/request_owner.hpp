// Which process asked a pending request (an approval or a reasoning request):
// the machine's boot, the process id, the process's start time and the pid
// namespace the id is counted in, which together tell a live asker from a dead
// one whose pid was reused, and an asker this process can look at from one in
// a container it cannot see into.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavo::events::store {

struct RequestOwner {
  std::string boot_id;
  std::int64_t pid = 0;
  std::uint64_t start_ticks = 0;  // field 22 of /proc/<pid>/stat
  // The target of /proc/self/ns/pid, e.g. "pid:[4026531836]"; empty in notes
  // written before namespaces were noted.
  std::string pid_ns;
  // Unix seconds of the owner's last renewal of its notes and claims (a live
  // process renews them every few seconds); 0 in rows written by a version
  // that did not renew. Not part of who the owner is: equality ignores it.
  std::int64_t renewed_at = 0;

  friend bool operator==(const RequestOwner& a, const RequestOwner& b) {
    return a.boot_id == b.boot_id && a.pid == b.pid && a.start_ticks == b.start_ticks &&
           a.pid_ns == b.pid_ns;
  }
};

// How long an owner whose process this one cannot look at (another pid
// namespace of this boot, or a /proc entry it may not read) may go without
// renewing before it counts as gone: 60 s, or KAVO_OWNER_RENEWAL_BOUND_SECS
// (whole seconds, at least 1) when set.
[[nodiscard]] std::chrono::seconds owner_renewal_bound();
// How often a live process renews: a quarter of the bound, at most 5 s.
[[nodiscard]] std::chrono::milliseconds owner_renewal_interval();

// What this process can tell of an owner.
enum class OwnerState {
  Alive,     // running, by /proc; or, where /proc cannot tell, renewed within
             // the bound, or writing no renewals at all (an older version)
  Gone,      // ended, by /proc; or, where /proc cannot tell, not renewed within the bound
  Unjudged,  // of another boot (an earlier one, or another machine sharing the
             // file), or with no boot this process can compare
};
[[nodiscard]] OwnerState judge_request_owner(const RequestOwner& owner, std::int64_t now_seconds,
                                             std::chrono::seconds bound = owner_renewal_bound(),
                                             const std::string& proc_root = "/proc");

// Runs are owned like requests: the process that runs a pipeline notes itself
// under the run's key, "run:{stream}#{run id}", and removes the note with the
// run's PipelineCompleted. The run id is the event that opened the run: the
// request it answers, or its own PipelineRequested. One stream may hold many
// runs, one after another, each with a note of its own.
inline constexpr std::string_view kRunOwnerPrefix = "run:";
[[nodiscard]] std::string run_owner_key(std::string_view stream_id, std::string_view run_id);

// What a run owner key names. Notes written before runs had ids of their own
// ("run:{stream}") name the stream alone.
struct RunOwnerKey {
  std::string stream_id;
  std::optional<std::string> run_id;  // a UUID's text
};
[[nodiscard]] std::optional<RunOwnerKey> parse_run_owner_key(std::string_view key);

// This process, read once from /proc; nothing when /proc cannot tell.
[[nodiscard]] const std::optional<RequestOwner>& current_request_owner();

// The start time (field 22) and state (field 3) of a /proc/<pid>/stat text;
// fields are counted after the last ")", so a command name holding ") " does
// not shift them.
struct ProcStat {
  char state = '?';
  std::uint64_t start_ticks = 0;
};
[[nodiscard]] std::optional<ProcStat> parse_proc_stat(const std::string& text);

}  // namespace kavo::events::store
