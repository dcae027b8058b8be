// The start-up replay shared by approvals and reasoning requests: find the
// requests of the log that no accepted answer settles, leave alone those whose
// asking process still runs (or, in another pid namespace, keeps renewing its
// note), expire those whose asking process is gone and the old ones, and hand
// the younger ones whose asker cannot be told (no note, another boot) to this
// process's running channels again (unchanged, not stored twice), once this
// process has noted itself as their asker: of several processes starting
// together one asks again, the others find it alive and leave it. Last, the
// asker notes nothing waits on any more are removed (see note_sweep.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "approval/approval_channel.hpp"
#include "events/bus.hpp"

namespace kavo::approval {

struct ReplayRules {
  // The kinds the replay reads: requests and answers.
  std::vector<std::string> kind_tags;
  // The request id, when the event is a request.
  std::function<std::optional<std::string>(const events::Event&)> request_id;
  // The id the event answers, when it is an answer.
  std::function<std::optional<std::string>(const events::Event&)> answered_id;
  // Whether `answer` (answering the request's id) settles `request`.
  std::function<bool(const events::Event& answer, const events::Event& request)> settles;
  // Answers a request as expired with `reason` (kRestartTimeout or
  // kAskerEnded); true when its id goes to `expired`.
  std::function<boost::asio::awaitable<bool>(events::EventBusPtr, const events::Event&,
                                             std::string reason)>
      expire;
  // Put before a store error's message: "approval replay: tail: ".
  std::string error_prefix;
  // The channel a request is addressed to, when requests name one: a request
  // is asked again only by a process that runs a channel of that name.
  std::function<std::optional<std::string>(const events::Event&)> channel = nullptr;
  // The other kind of request that leaves asker notes, so that a note naming
  // one of those is never taken for a request that never reached the log.
  std::vector<std::string> other_request_tags;
  std::function<std::optional<std::string>(const events::Event&)> other_request_id = nullptr;
};

// Why the replay expired a request: it was too old, or the process that asked
// it (and was running its run) is gone, so no answer could reach anyone.
inline constexpr const char* kRestartTimeout = "restart_timeout";
inline constexpr const char* kAskerEnded = "requester_process_ended";

// Events read per page.
inline constexpr std::uint64_t kReplayPage = 1024;

// What a replay does with the requests it finds pending: all of the above,
// or only what needs no running channel (expiring those of gone askers and
// the old ones, which a channel about to send requests does first, so that
// it never sends one nobody waits for).
enum class ReplayPass { Full, DecideOnly };

boost::asio::awaitable<std::expected<ReplayOutcome, std::string>> replay_pending(
    events::EventBusPtr bus, std::chrono::milliseconds timeout, ReplayRules rules, ReplayPass pass);

// True when `timestamp` lies `timeout` or more before `now`.
[[nodiscard]] bool is_expired(const util::UtcTime& timestamp, const util::UtcTime& now,
                              std::chrono::milliseconds timeout);

}  // namespace kavo::approval
