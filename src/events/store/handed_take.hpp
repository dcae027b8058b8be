// Which hand-overs of requests a take may take (see EventStore::take_handed_request).
#pragma once

namespace kavo::events::store {

// One no process took yet, or also one a process took and never sent.
enum class HandedTake { Untaken, Unsent };

}  // namespace kavo::events::store
