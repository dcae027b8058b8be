/*
 * Turns input on descriptor 0 and window resizes into InputEvents. poll takes at most one event: a
 * pending resize first, then queued keys, and it asks the system only when the queue is empty.
 * wait_ready takes nothing; it sleeps until the descriptor is readable or the resize handler
 * cancels that wait. next repeats the two until there is an event.
 */
#include "cli/observe/terminal_input.hpp"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

namespace kavo::cli::observe {

namespace asio = boost::asio;

// Held by a shared pointer so that the resize handler can check through a weak one whether it
// still exists.
struct TerminalInput::Io {
  explicit Io(asio::any_io_executor executor)
      : descriptor(executor, ::dup(0)), resizes(executor, SIGWINCH) {}
  asio::posix::stream_descriptor descriptor;  // a copy of 0, so closing it leaves 0 open
  asio::signal_set resizes;
  bool resize_pending = false;
  bool resize_armed = false;
};

TerminalInput::TerminalInput(asio::any_io_executor executor)
    : io_(std::make_shared<Io>(std::move(executor))) {}

TerminalInput::~TerminalInput() = default;

// One burst can hold several keys; poll hands them out singly, in order.
void TerminalInput::read_burst() {
  for (const Key& key : decode_keys(read_input_burst())) {
    queued_.push_back({InputEvent::Kind::Key, key, {}});
  }
}

std::optional<InputEvent> TerminalInput::poll() {
  if (io_->resize_pending) {
    io_->resize_pending = false;
    winsize size{};
    // A size that cannot be read, or is zero, leaves ncurses as it was; the event still goes out
    // and leads to a redraw.
    if (::ioctl(0, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
      // Updates LINES and COLS, from which Screen takes its size.
      resizeterm(size.ws_row, size.ws_col);
    }
    return InputEvent{InputEvent::Kind::Resize, {}, {}};
  }
  if (queued_.empty() && !ended_) {
    pollfd fd{0, POLLIN, 0};
    const int ready = ::poll(&fd, 1, 0);
    // An interrupted call counts as nothing ready. Other errors are reported once; after that
    // ended_ makes poll return End.
    if (ready < 0 && errno != EINTR) {
      ended_ = true;
      return InputEvent{InputEvent::Kind::Error, {}, std::strerror(errno)};
    }
    if (ready > 0) {
      int available = 0;
      if (::ioctl(0, FIONREAD, &available) != 0) {
        ended_ = true;
        return InputEvent{InputEvent::Kind::Error, {}, std::strerror(errno)};
      }
      // Readable with nothing to read: the terminal has gone.
      if (available == 0) {
        ended_ = true;
        return InputEvent{InputEvent::Kind::End, {}, {}};
      }
      read_burst();
    }
  }
  // Still possible after a read, when the burst held only a resize key.
  if (queued_.empty()) {
    if (ended_) return InputEvent{InputEvent::Kind::End, {}, {}};
    return std::nullopt;
  }
  InputEvent next = std::move(queued_.front());
  queued_.pop_front();
  return next;
}

asio::awaitable<void> TerminalInput::wait_ready() {
  using namespace asio::experimental::awaitable_operators;
  // poll already has an answer, so waiting on the descriptor could sleep although an event is
  // there.
  if (!queued_.empty() || ended_ || io_->resize_pending) co_return;
  // Nothing starts yet: the awaitable runs when it is awaited at the end, after the resize wait
  // has been armed.
  auto readable = io_->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
  // The resize wait stays armed across lost races: a signal that arrives is
  // noted by its handler, never dropped with a cancelled coroutine.
  if (!io_->resize_armed) {
    io_->resize_armed = true;
    // A shared pointer in the handler would keep Io alive, and with it the very wait that holds
    // the handler, after TerminalInput is gone.
    std::weak_ptr<Io> weak = io_;
    io_->resizes.async_wait([weak](const boost::system::error_code& error, int) {
      auto io = weak.lock();
      if (!io) return;
      // Cleared first, also on error, so that the next wait_ready arms a new wait. The signal_set
      // queues a signal that arrives in between.
      io->resize_armed = false;
      if (error) return;
      io->resize_pending = true;
      io->descriptor.cancel();  // ends the readiness wait, if one runs
    });
  }
  (void)co_await std::move(readable);
}

asio::awaitable<InputEvent> TerminalInput::next() {
  for (;;) {
    // Loops because wait_ready can return without an event to take, for instance after an
    // interrupted poll.
    if (auto event = poll()) co_return std::move(*event);
    co_await wait_ready();
  }
}

}  // namespace kavo::cli::observe
