#include "runtime/run_writes.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "events/store/busy.hpp"
#include "util/io/stdout_writer.hpp"
#include "util/text/escape_controls.hpp"

namespace kavo::runtime {

void report_on_standard_error(const std::string& line) {
  (void)util::write_all(2, line);
}

RunWrites::RunWrites(std::shared_ptr<const util::OneShot> stop, LostWriteReport report,
                     std::chrono::milliseconds pause)
    : stop_(std::move(stop)), report_(std::move(report)), pause_(pause) {}

boost::asio::awaitable<bool> RunWrites::publish(const events::EventBusPtr& bus,
                                                events::Event event) {
  for (;;) {
    // A failed publish consumes what it was given: each try gets a copy.
    auto published = co_await bus->publish(event);
    if (published) co_return true;
    // A wait cancelled by the run's own end is no lost write: the store may
    // still have committed it, and the stop's record says what became of the
    // run. It only keeps the run from counting as a success.
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
      note_lost(event, published.error(), /*say=*/false);
      co_return false;
    }
    const bool stopped = stop_ && stop_->is_set();
    if (!events::store::is_busy(published.error()) || stopped) {
      note_lost(event, published.error());
      co_return false;
    }
    if (stop_) {
      if (co_await stop_->wait_for(pause_)) {
        note_lost(event, published.error());
        co_return false;
      }
    } else {
      util::OneShot never;
      (void)co_await never.wait_for(pause_);
    }
  }
}

std::optional<std::string> RunWrites::lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

void RunWrites::note_lost(const events::Event& event, const events::store::StoreError& error,
                          bool say) {
  // Stream ids come from outside events under serve: shown, never obeyed.
  std::string text = "could not record " + std::string(event.kind.type_name()) + " on stream '" +
                     util::escape_controls(event.stream_id, util::Newline::Replace) +
                     "': " + util::escape_controls(error.text(), util::Newline::Replace);
  {
    std::lock_guard lock(mutex_);
    if (!lost_) lost_ = text;
  }
  if (say && report_) report_("kavo: " + text + "; the run is not recorded as a success\n");
}

}  // namespace kavo::runtime
