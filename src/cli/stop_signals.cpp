#include "cli/stop_signals.hpp"

#include <signal.h>

#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <cstdlib>

#include "util/io/stdout_writer.hpp"

namespace kavo::cli {

namespace asio = boost::asio;

struct StopSignals::State {
  explicit State(asio::any_io_executor executor) : signals(executor) {}
  asio::signal_set signals;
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

}  // namespace

StopSignals::StopSignals(asio::any_io_executor executor, ClosedOutput closed_output)
    : state_(std::make_shared<State>(executor)) {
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
  state_->signals.async_wait([state = state_](const boost::system::error_code& error, int signal) {
    if (error) return;
    state->received.store(signal);
    // The default actions are back: a second signal ends the process at once.
    boost::system::error_code ignored;
    state->signals.clear(ignored);
    state->stop->set();
  });
}

StopSignals::~StopSignals() {
  if (state_->owns_output) util::stdout_writer().on_broken_pipe({});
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
