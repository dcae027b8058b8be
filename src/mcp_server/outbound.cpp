#include "mcp_server/outbound.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "util/async/oneshot.hpp"
#include "util/io/stdout_writer.hpp"
#include "util/thread/thread_start.hpp"

namespace kavo::mcp_server {

struct OutboundState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<WireMessage> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
  // Set by WriterThread::finish: the writer ends once the queue is empty.
  bool closing = false;
  // The writer's outcome, set as it ends, or as the watcher finds the
  // output's reader gone.
  std::optional<std::string> write_error;
  util::OneShot writer_done;
  util::OneShot output_closed;
  // Written to end the watcher.
  util::UniqueFd watcher_wake;
};

OutboundSender::OutboundSender(std::shared_ptr<OutboundState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

OutboundSender::OutboundSender(const OutboundSender& other) : OutboundSender(other.state_) {}

OutboundSender& OutboundSender::operator=(const OutboundSender& other) {
  if (this != &other) *this = OutboundSender(other);
  return *this;
}

OutboundSender::OutboundSender(OutboundSender&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

OutboundSender& OutboundSender::operator=(OutboundSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

OutboundSender::~OutboundSender() {
  release();
}

void OutboundSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  state_->ready.notify_all();
  state_.reset();
}

bool OutboundSender::send(WireMessage message) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return false;
    state_->queue.push_back(std::move(message));
  }
  state_->ready.notify_one();
  return true;
}

OutboundReceiver::OutboundReceiver(std::shared_ptr<OutboundState> state)
    : state_(std::move(state)) {}

OutboundReceiver::~OutboundReceiver() {
  if (state_) stop();
}

std::optional<WireMessage> OutboundReceiver::recv_blocking() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [this] {
    return state_->receiver_gone || !state_->queue.empty() || state_->senders == 0 ||
           state_->closing;
  });
  if (state_->receiver_gone || state_->queue.empty()) return std::nullopt;
  WireMessage message = std::move(state_->queue.front());
  state_->queue.pop_front();
  return message;
}

namespace {

void stop_channel(OutboundState& state) {
  std::deque<WireMessage> dropped;
  {
    std::lock_guard lock(state.mutex);
    state.receiver_gone = true;
    dropped.swap(state.queue);
  }
  state.ready.notify_all();
}

}  // namespace

void OutboundReceiver::stop() {
  stop_channel(*state_);
}

OutboundChannel make_outbound_channel() {
  auto state = std::make_shared<OutboundState>();
  return OutboundChannel{OutboundSender(state), OutboundReceiver(state)};
}

std::optional<std::string> write_loop(OutboundReceiver receiver, util::UniqueFd out) {
  while (auto message = receiver.recv_blocking()) {
    const std::string line = wire_text(*message);
    if (const std::error_code error = util::write_all(out.get(), line)) {
      // Dropping the receiver on return makes every later send fail.
      return "mcp serve: write error: " + error.message();
    }
  }
  return std::nullopt;
}

namespace {

void note_closed(OutboundState& state, std::string error) {
  {
    std::lock_guard lock(state.mutex);
    if (!state.write_error) state.write_error = std::move(error);
  }
  state.output_closed.set();
}

// Waits until the output's reader is gone (a pipe reports an error, a socket
// or terminal a hang-up; a file or /dev/null never does) or `wake` is
// written. Watching for no event at all reads nothing and writes nothing.
void watch_output(const std::shared_ptr<OutboundState>& state, util::UniqueFd output,
                  util::UniqueFd wake) {
  pollfd watched[2] = {{output.get(), 0, 0}, {wake.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0 || (watched[0].revents & POLLNVAL) != 0) return;
    if ((watched[0].revents & (POLLERR | POLLHUP)) != 0) {
      note_closed(*state, "mcp serve: write error: " +
                              std::make_error_code(std::errc::broken_pipe).message());
      return;
    }
  }
}

// The watcher thread, when the output can be duplicated.
void start_watcher(const std::shared_ptr<OutboundState>& state, int output) {
  util::UniqueFd watched(::fcntl(output, F_DUPFD_CLOEXEC, 3));
  int ends[2];
  if (!watched || ::pipe2(ends, O_CLOEXEC) != 0) return;
  util::UniqueFd wake(ends[0]);
  util::UniqueFd waker(ends[1]);
  // Without a watcher the writer still learns of a gone reader at its next write.
  auto started = util::start_detached_thread(
      [state, watched = std::move(watched), wake = std::move(wake)]() mutable {
        watch_output(state, std::move(watched), std::move(wake));
      });
  if (!started) return;
  std::lock_guard lock(state->mutex);
  state->watcher_wake = std::move(waker);
}

void end_watcher(OutboundState& state) {
  std::lock_guard lock(state.mutex);
  state.watcher_wake.reset();
}

}  // namespace

WriterThread::WriterThread(OutboundReceiver receiver, util::UniqueFd out)
    : state_(receiver.state()) {
  start_watcher(state_, out.get());
  auto started = util::start_detached_thread(
      [state = state_, receiver = std::move(receiver), out = std::move(out)]() mutable {
        auto error = write_loop(std::move(receiver), std::move(out));
        if (error) note_closed(*state, std::move(*error));
        end_watcher(*state);
        state->writer_done.set();
      });
  if (started) return;
  // Nothing can be written: the receiver went with the unrun thread's body,
  // so every send fails, and the output counts as closed with the reason.
  note_closed(*state_,
              "mcp serve: " + util::thread_start_failure("writing output", started.error()));
  end_watcher(*state_);
  state_->writer_done.set();
}

const util::OneShot& WriterThread::output_closed() const {
  return state_->output_closed;
}

boost::asio::awaitable<std::optional<std::string>> WriterThread::finish() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->ready.notify_all();
  co_await state_->writer_done.wait();
  std::lock_guard lock(state_->mutex);
  co_return state_->write_error;
}

WriterThread::~WriterThread() {
  stop();
  end_watcher(*state_);
}

void WriterThread::stop() {
  stop_channel(*state_);
}

}  // namespace kavo::mcp_server
