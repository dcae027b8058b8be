/*
 * Builds the notice as text first and prints it afterwards, so deciding whether there is anything
 * to say needs no I/O. `report` skips streams already in `reported_`, asks the store for the
 * holder and hands it to `held_stream_notice`. The mutex guards only `reported_` and is released
 * before the store lookup is awaited.
 */
#include "handlers/held_stream_notice.hpp"

#include <cstdio>

#include "util/text/escape_controls.hpp"
#include "util/time/time.hpp"

namespace kavo::handlers {

std::optional<std::string> held_stream_notice(const std::string& stream_id,
                                              const events::store::ClaimHolder& holder,
                                              const events::store::RequestOwner& me,
                                              std::chrono::seconds bound) {
  const auto& owner = holder.owner;
  if (owner.boot_id != me.boot_id || owner.pid_ns.empty() || owner.pid_ns == me.pid_ns) {
    return std::nullopt;
  }
  using util::escape_controls;
  std::string line = "kavo: stream '" + escape_controls(stream_id, util::Newline::Replace) +
                     "' waits: process " + std::to_string(owner.pid) + " of pid namespace " +
                     escape_controls(owner.pid_ns, util::Newline::Replace) + " holds it";
  // A claim time of zero or less leaves the "since" part out.
  if (holder.claimed_at > 0) {
    line += " since " + util::to_rfc3339(util::UtcTime{holder.claimed_at, 0});
  }
  line +=
      "; it cannot be looked at from here, and its run counts as ended once it has not "
      "renewed its claim for " +
      std::to_string(bound.count()) + " s\n";
  return line;
}

boost::asio::awaitable<void> HeldStreamNotices::report(events::store::EventStorePtr store,
                                                       std::string stream_id) {
  const auto& me = events::store::current_request_owner();
  if (!store || !me) co_return;
  {
    std::lock_guard lock(mutex_);
    if (reported_.contains(stream_id)) co_return;
  }
  auto holder = co_await store->stream_claim_holder(stream_id, *me);
  if (!holder || !*holder) co_return;
  auto line = held_stream_notice(stream_id, **holder, *me, events::store::owner_renewal_bound());
  if (!line) co_return;
  {
    std::lock_guard lock(mutex_);
    // Two calls for one stream can both pass the first check while their lookups are awaited; the
    // insert lets one of them print. Marking the stream this late also means a failed lookup does
    // not silence a later notice.
    if (!reported_.insert(stream_id).second) co_return;
  }
  std::fputs(line->c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace kavo::handlers
