#include "mcp_server/outbound.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "util/async/oneshot.hpp"
#include "util/io/stdout_writer.hpp"

namespace kavo::mcp_server {

struct OutboundState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<WireMessage> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
  // Set by WriterThread::finish: the writer ends once the queue is empty.
  bool closing = false;
  // The writer's outcome, set as it ends.
  std::optional<std::string> write_error;
  util::OneShot writer_done;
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

WriterThread::WriterThread(OutboundReceiver receiver, util::UniqueFd out)
    : state_(receiver.state()) {
  std::thread([state = state_, receiver = std::move(receiver), out = std::move(out)]() mutable {
    auto error = write_loop(std::move(receiver), std::move(out));
    {
      std::lock_guard lock(state->mutex);
      state->write_error = std::move(error);
    }
    state->writer_done.set();
  }).detach();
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
}

void WriterThread::stop() {
  stop_channel(*state_);
}

}  // namespace kavo::mcp_server
