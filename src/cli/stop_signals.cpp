#include "cli/stop_signals.hpp"

#include <signal.h>

#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "util/io/stdout_writer.hpp"

namespace kavo::cli {

namespace asio = boost::asio;

struct StopSignals::State {
  State(asio::any_io_executor executor, SecondSignal second) : signals(executor), second(second) {}
  // Guards the set, which the signals' handlers and record_written() use
  // from different threads, and what follows.
  std::mutex mutex;
  asio::signal_set signals;
  const SecondSignal second;
  bool recorded = false;
  int held = 0;  // a later signal that came before the record
  std::shared_ptr<util::OneShot> stop = std::make_shared<util::OneShot>();
  std::atomic<int> received{0};
  bool watching = false;
  bool owns_output = false;
};

namespace {

// True when the process was started with `signal` ignored (`nohup` ignores
// SIGHUP): watching it would take over a choice made for us.
bool inherited_ignore(int signal) {
  struct sigaction current{};
  if (::sigaction(signal, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

using StatePtr = std::shared_ptr<StopSignals::State>;

// The default actions are back: a later signal ends the process at once.
void stop_watching_locked(StopSignals::State& state) {
  boost::system::error_code ignored;
  state.signals.clear(ignored);
}

// A signal after the first: held until the record is written.
void watch_later(const StatePtr& state) {
  state->signals.async_wait([state](const boost::system::error_code& error, int signal) {
    if (error) return;
    std::unique_lock lock(state->mutex);
    if (!state->recorded) {
      if (state->held == 0) state->held = signal;
      return;
    }
    lock.unlock();
    end_by_signal(signal);
  });
}

void watch_first(const StatePtr& state) {
  state->signals.async_wait([state](const boost::system::error_code& error, int signal) {
    if (error) return;
    state->received.store(signal);
    {
      std::lock_guard lock(state->mutex);
      if (state->second == SecondSignal::AfterRecord && !state->recorded) {
        watch_later(state);
      } else {
        stop_watching_locked(*state);
      }
    }
    state->stop->set();
  });
}

}  // namespace

StopSignals::StopSignals(asio::any_io_executor executor, ClosedOutput closed_output,
                         SecondSignal second)
    : state_(std::make_shared<State>(executor, second)) {
  if (closed_output == ClosedOutput::Stops) {
    state_->owns_output = true;
    util::stdout_writer().on_broken_pipe([state = state_] {
      int none = 0;
      state->received.compare_exchange_strong(none, SIGPIPE);
      state->stop->set();
    });
  }
  boost::system::error_code error;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // Ctrl+C is always ours: an interactive user asked for it.
    if (signal != SIGINT && inherited_ignore(signal)) continue;
    state_->signals.add(signal, error);
    if (error) return;
  }
  state_->watching = true;
  std::lock_guard lock(state_->mutex);
  watch_first(state_);
}

StopSignals::~StopSignals() {
  if (state_->owns_output) util::stdout_writer().on_broken_pipe({});
  std::lock_guard lock(state_->mutex);
  boost::system::error_code ignored;
  state_->signals.cancel(ignored);
}

bool StopSignals::watching() const {
  return state_->watching;
}

std::shared_ptr<const util::OneShot> StopSignals::stop() const {
  return state_->stop;
}

int StopSignals::received() const {
  return state_->received.load();
}

void StopSignals::record_written() {
  int held = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->recorded) return;
    state_->recorded = true;
    stop_watching_locked(*state_);
    held = state_->held;
  }
  if (held != 0) end_by_signal(held);
}

asio::awaitable<void> record_on_stop(std::shared_ptr<StopSignals> signals,
                                     std::function<asio::awaitable<void>()> record) {
  if (!signals->watching()) co_return;
  co_await signals->stop()->wait();
  co_await record();
  signals->record_written();
}

void end_by_signal(int signal) {
  (void)util::stdout_writer().flush();
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  // A signal whose default is to be ignored cannot get here; end as a shell would say.
  std::_Exit(128 + signal);
}

}  // namespace kavo::cli
