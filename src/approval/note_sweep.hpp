// The asker notes a start-up removes: a note whose request is answered, and a
// note whose request never reached the log and whose asker is gone (it died
// between noting itself and publishing). Nothing waits on either, and a note
// left behind would be renewed, judged and kept for ever.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <unordered_set>

#include "approval/replay_core.hpp"
#include "events/store/event_store.hpp"

namespace kavo::approval {

// What one replay's reading of the log found of its own kind of request.
struct RequestsSeen {
  std::unordered_set<std::string> requests;  // every request id in the log
  std::unordered_set<std::string> settled;   // those an accepted answer settles
};

// Removes the notes of settled requests of the replay's kind, and those of
// requests of neither kind (`rules.other_request_tags` reads the other) whose
// asker is gone. Run notes ("run:…") are the dead-run scan's. A store error
// leaves the notes for the next start.
boost::asio::awaitable<void> sweep_request_notes(const events::store::EventStorePtr& store,
                                                 const RequestsSeen& seen,
                                                 const ReplayRules& rules);

}  // namespace kavo::approval
