// Which PipelineRequested events a serve router takes: those of the pipelines
// it serves, recorded after a global row that may differ per pipeline. A
// pipeline an earlier serve handled up to some row is taken up again after
// it; any other pipeline from the head of the log at start.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "events/event.hpp"
#include "events/store/event_store.hpp"

namespace kavo::handlers {

// None: every pipeline name is served, also names the project lacks.
using ServedSet = std::optional<std::set<std::string>>;

struct RequestWindow {
  ServedSet served;
  std::uint64_t after = 0;                         // for pipelines not in `after_for`
  std::map<std::string, std::uint64_t> after_for;  // per pipeline name

  // Whether the request recorded at `global_row` is one to take.
  [[nodiscard]] bool takes(std::uint64_t global_row, const events::Event& event) const;
  // The lowest row after which a request may be taken.
  [[nodiscard]] std::uint64_t lowest() const;
  // The row after which `pipeline`'s requests are taken.
  [[nodiscard]] std::uint64_t after_of(const std::string& pipeline) const;
};

// How many requests the window takes, recorded at or before `up_to`, that no
// run has claimed yet: the catch-up ahead of a router started over it.
[[nodiscard]] boost::asio::awaitable<events::store::StoreResult<std::uint64_t>>
count_unclaimed_requests(events::store::EventStorePtr store, const RequestWindow& window,
                         std::uint64_t up_to);

}  // namespace kavo::handlers
