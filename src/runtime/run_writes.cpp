#include "runtime/run_writes.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "events/store/busy.hpp"
#include "util/io/stdout_writer.hpp"
#include "util/text/escape_controls.hpp"

namespace kavo::runtime {

namespace {

using Clock = std::chrono::steady_clock;

bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

std::chrono::milliseconds busy_write_bound_from_environment() {
  const char* text = std::getenv("KAVO_BUSY_WRITE_BOUND_SECS");
  if (text == nullptr) return kDefaultBusyWriteBound;
  const std::string_view value(text);
  std::int64_t seconds = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || ptr != value.data() + value.size() || seconds < 1) {
    return kDefaultBusyWriteBound;
  }
  return std::chrono::seconds(seconds);
}

void report_on_standard_error(const std::string& line) {
  (void)util::write_all(2, line);
}

RunWrites::RunWrites(std::shared_ptr<const util::OneShot> stop, LostWriteReport report,
                     std::chrono::milliseconds pause,
                     std::optional<std::chrono::milliseconds> busy_bound)
    : stop_(std::move(stop)), report_(std::move(report)), pause_(pause), busy_bound_(busy_bound) {}

boost::asio::awaitable<bool> RunWrites::publish(const events::EventBusPtr& bus,
                                                events::Event event) {
  // A failed publish consumes what it was given: each try gets a copy.
  WriteTry once =
      [&bus, &event]() -> boost::asio::awaitable<std::expected<void, events::store::StoreError>> {
    auto published = co_await bus->publish(event);
    if (!published) co_return std::unexpected(std::move(published.error()));
    co_return std::expected<void, events::store::StoreError>{};
  };
  co_return co_await write(event, once, /*closing=*/false);
}

boost::asio::awaitable<bool> RunWrites::write_closing(const events::Event& event, WriteTry once) {
  co_return co_await write(event, once, /*closing=*/true);
}

boost::asio::awaitable<bool> RunWrites::write(const events::Event& event, const WriteTry& once,
                                              bool closing) {
  // The try after which a refusal is final.
  bool last = false;
  if (auto given_up = gave_up()) {
    // Nothing of a run that gave up waits again; its completion is still
    // tried once, since the lock may have gone by now.
    if (!closing) {
      note_lost(event, *given_up);
      co_return false;
    }
    last = true;
  }
  for (;;) {
    last = last || (stop_ && stop_->is_set());
    const auto began = Clock::now();
    auto done = co_await once();
    if (done) co_return true;
    const auto& error = done.error();
    // A wait cancelled by the run's own end is no lost write: the store may
    // still have committed it, and the stop's record says what became of the
    // run. It only keeps the run from counting as a success.
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) {
      note_lost(event, error, /*say=*/false);
      co_return false;
    }
    if (!events::store::is_busy(error) || last) {
      note_lost(event, error);
      co_return false;
    }
    bool ended = spend(began, error);
    if (!ended) {
      const auto paused = Clock::now();
      if (stop_) {
        ended = co_await stop_->wait_for(pause_);
      } else {
        util::OneShot never;
        (void)co_await never.wait_for(pause_);
      }
      ended = spend(paused, error) || ended;
    }
    if (!ended) continue;
    if (!closing) {
      note_lost(event, error);
      co_return false;
    }
    last = true;
  }
}

bool RunWrites::spend(std::chrono::steady_clock::time_point since,
                      const events::store::StoreError& error) {
  if (!busy_bound_) return false;
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  // Writes refused side by side count their common time once: the bound is
  // how long the run waits, not how many of its steps do.
  const auto from = std::max(since, busy_until_);
  if (now > from) busy_spent_ += now - from;
  busy_until_ = std::max(busy_until_, now);
  if (!gave_up_ && busy_spent_ >= *busy_bound_) gave_up_ = error;
  return gave_up_.has_value();
}

std::optional<events::store::StoreError> RunWrites::gave_up() const {
  std::lock_guard lock(mutex_);
  return gave_up_;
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
