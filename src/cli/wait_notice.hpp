// The one line that tells a person at the terminal what a run is waiting on
// (a model, a tool's command) once the wait passes a few seconds, with the
// seconds counted, rewritten in place on standard error and cleared when the
// wait ends. Nothing at all when standard error is not a terminal.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "events/bus.hpp"
#include "util/async/oneshot.hpp"

namespace kavo::cli {

class WaitNotice {
 public:
  // Watches `bus` from a task on the caller's executor; without a terminal on
  // standard error nothing is watched.
  static boost::asio::awaitable<WaitNotice> start(events::EventBusPtr bus);

  // Ends the watch and clears the line; waits for the task to end.
  boost::asio::awaitable<void> stop();

 private:
  std::shared_ptr<util::OneShot> stop_;
  std::shared_ptr<util::OneShot> ended_;
};

}  // namespace kavo::cli
