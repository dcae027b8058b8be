#include "events/run_writes.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "events/store/busy.hpp"
#include "util/io/stdout_writer.hpp"
#include "util/process/environment_number.hpp"
#include "util/text/escape_controls.hpp"

namespace kavo::events {

namespace {

using Clock = std::chrono::steady_clock;
using store::StoreError;

bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

std::chrono::milliseconds busy_write_bound_from_environment() {
  auto seconds = util::positive_number_from_environment("KAVO_BUSY_WRITE_BOUND_SECS");
  if (!seconds) return kDefaultBusyWriteBound;
  return std::chrono::seconds(*seconds);
}

void report_on_standard_error(const std::string& line) {
  (void)util::write_all(2, line);
}

WriteName WriteName::of(const Event& event) {
  return {std::string(event.kind.type_name()), event.stream_id};
}

RunWrites::RunWrites(std::shared_ptr<const util::OneShot> stop, LostWriteReport report,
                     std::chrono::milliseconds pause,
                     std::optional<std::chrono::milliseconds> busy_bound)
    : stop_(std::move(stop)), report_(std::move(report)), pause_(pause), busy_bound_(busy_bound) {}

boost::asio::awaitable<bool> RunWrites::publish(const EventBusPtr& bus, Event event) {
  co_return (co_await publish_recorded(bus, std::move(event))).has_value();
}

boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> RunWrites::publish_recorded(
    const EventBusPtr& bus, Event event) {
  std::uint64_t sequence = 0;
  // A failed publish consumes what it was given: each try gets a copy.
  WriteTry once = [&bus, &event,
                   &sequence]() -> boost::asio::awaitable<std::expected<void, StoreError>> {
    auto published = co_await bus->publish(event);
    if (!published) co_return std::unexpected(std::move(published.error()));
    sequence = *published;
    co_return std::expected<void, StoreError>{};
  };
  auto written = co_await write(WriteName::of(event), once, /*closing=*/false);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return sequence;
}

boost::asio::awaitable<std::expected<void, StoreError>> RunWrites::record(WriteName name,
                                                                          WriteTry once) {
  co_return co_await write(name, once, /*closing=*/false);
}

boost::asio::awaitable<std::expected<void, StoreError>> RunWrites::tidy(WriteTry once) {
  if (auto given_up = bound_spent()) co_return std::unexpected(std::move(*given_up));
  const auto began = Clock::now();
  auto done = co_await once();
  if (!done && store::is_busy(done.error())) (void)spend(began, done.error(), /*tried=*/true);
  co_return done;
}

void RunWrites::end_recorded() {
  std::lock_guard lock(mutex_);
  end_recorded_ = true;
}

boost::asio::awaitable<bool> RunWrites::write_closing(const Event& event, WriteTry once) {
  co_return (co_await write(WriteName::of(event), once, /*closing=*/true)).has_value();
}

boost::asio::awaitable<std::expected<void, StoreError>> RunWrites::write(const WriteName& name,
                                                                         const WriteTry& once,
                                                                         bool closing) {
  // The try after which a refusal is final.
  bool last = false;
  if (auto given_up = bound_spent()) {
    // Nothing of a run that gave up waits again; its completion is still
    // tried once, since the lock may have gone by now.
    if (!closing) {
      note_lost(name, *given_up);
      co_return std::unexpected(std::move(*given_up));
    }
    last = true;
  }
  for (;;) {
    last = last || (stop_ && stop_->is_set());
    const auto began = Clock::now();
    auto done = co_await once();
    if (done) co_return done;
    auto& error = done.error();
    // A wait cancelled by the run's own end is no lost write: the store may
    // still have committed it, and the stop's record says what became of the
    // run. It only keeps the run from counting as a success.
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) {
      note_lost(name, error, /*say=*/false);
      co_return done;
    }
    if (!store::is_busy(error) || last) {
      note_lost(name, error);
      co_return done;
    }
    bool ended = spend(began, error, /*tried=*/true);
    if (!ended) {
      const auto paused = Clock::now();
      if (stop_) {
        ended = co_await stop_->wait_for(pause_);
      } else {
        util::OneShot never;
        (void)co_await never.wait_for(pause_);
      }
      ended = spend(paused, error, /*tried=*/false) || ended;
    }
    if (!ended) continue;
    if (!closing) {
      note_lost(name, error);
      co_return done;
    }
    last = true;
  }
}

bool RunWrites::spend(Clock::time_point since, const StoreError& error, bool tried) {
  if (!busy_bound_) return false;
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  // Writes refused side by side count their common time once: the bound is
  // how long the run waits, not how many of its steps do.
  const auto from = std::max(since, busy_until_);
  if (now > from) busy_spent_ += now - from;
  busy_until_ = std::max(busy_until_, now);
  if (tried) longest_refusal_ = std::max(longest_refusal_, now - since);
  // No try is begun that, refused as the longest one was, would end past the
  // bound: what the run waits for in all is then its bound, and its
  // completion's one last try after it.
  if (!gave_up_ && busy_spent_ + longest_refusal_ >= *busy_bound_) gave_up_ = error;
  return gave_up_.has_value();
}

std::optional<StoreError> RunWrites::bound_spent() const {
  std::lock_guard lock(mutex_);
  return gave_up_;
}

std::optional<StoreError> RunWrites::halted() const {
  std::lock_guard lock(mutex_);
  if (first_loss_) return first_loss_;
  return gave_up_;
}

std::optional<std::string> RunWrites::lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

std::optional<std::string> refused_call(const RunWritesPtr& writes) {
  if (!writes) return std::nullopt;
  auto halted = writes->halted();
  if (!halted) return std::nullopt;
  return halted->text();
}

std::string lost_write_text(const WriteName& name, const StoreError& error) {
  // Stream ids come from outside events under serve: shown, never obeyed.
  return "could not record " + name.what + " on stream '" +
         util::escape_controls(name.stream_id, util::Newline::Replace) +
         "': " + util::escape_controls(error.text(), util::Newline::Replace);
}

void RunWrites::note_lost(const WriteName& name, const StoreError& error, bool say) {
  std::string text = lost_write_text(name, error);
  bool after_end = false;
  {
    std::lock_guard lock(mutex_);
    after_end = end_recorded_;
    if (!lost_ && !after_end) {
      lost_ = text;
      first_loss_ = error;
    }
  }
  if (!say || !report_) return;
  report_("kavo: " + text +
          (after_end ? "; the run's recorded end stands\n"
                     : "; the run is not recorded as a success\n"));
}

}  // namespace kavo::events
