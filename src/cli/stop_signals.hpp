// The signals that stop a command the way Ctrl+C does: an interrupt from the
// terminal, a terminate from a service manager or `kill`, a hang-up from a
// closed terminal. The first one sets the stop signal and is remembered; the
// watch then ends, so a second one ends the process at once. A server whose
// stop must first record what it stopped keeps watching until that record is
// written: a second signal then ends the process only after it. A terminate or
// hang-up that was ignored when the process started (`nohup`) stays ignored.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "util/async/oneshot.hpp"

namespace kavo::cli {

// What a reader of standard output that goes away means while the signals are
// watched: for a command that does work (a run, a server) it stops that work as
// a signal would, received() then tells SIGPIPE, and end_by_signal(SIGPIPE)
// ends the process as the shell expects of a writer into a closed pipe (141).
enum class ClosedOutput { EndsQuietly, Stops };

// When a second signal may end the process: at once, or once the first one's
// stop has called record_written().
enum class SecondSignal { AtOnce, AfterRecord };

class StopSignals {
 public:
  explicit StopSignals(boost::asio::any_io_executor executor,
                       ClosedOutput closed_output = ClosedOutput::EndsQuietly,
                       SecondSignal second = SecondSignal::AtOnce);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // False when the signals cannot be watched.
  bool watching() const;
  // Set by the first signal.
  std::shared_ptr<const util::OneShot> stop() const;
  // The first signal received (SIGPIPE for a closed output); 0 before any.
  int received() const;
  // With SecondSignal::AfterRecord: what the stop had to record first is
  // written. The default actions are back from here on, and a second signal
  // that came meanwhile ends the process now, by that signal.
  void record_written();

  // Shared with the signals' handlers.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Once a stop comes, awaits `record` (what must be written before the process
// may end), then calls record_written(). Run on the signals' executor, so that
// busy workers do not hold the record back.
boost::asio::awaitable<void> record_on_stop(std::shared_ptr<StopSignals> signals,
                                            std::function<boost::asio::awaitable<void>()> record);

// Ends the process by `signal` as if nothing had caught it (the exit status a
// shell then reports is 128 plus the signal), after flushing standard output.
[[noreturn]] void end_by_signal(int signal);

}  // namespace kavo::cli
