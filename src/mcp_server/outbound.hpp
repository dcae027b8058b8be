// The server's outbound channel: many senders (request tasks, the read loop,
// the client link) and one receiver, the writer thread. Unbounded, as the
// server applies no backpressure: a client that stops reading makes the queue
// grow, never a request task wait.
//
// Once the receiver is gone (the writer failed or was stopped) every send fails
// and the message is dropped. The receiver sees the end once every sender is
// gone and the queue is empty.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "mcp_server/wire.hpp"
#include "util/async/oneshot.hpp"
#include "util/process/unique_fd.hpp"

namespace kavo::mcp_server {

struct OutboundState;

class OutboundSender {
 public:
  explicit OutboundSender(std::shared_ptr<OutboundState> state);
  OutboundSender(const OutboundSender& other);
  OutboundSender& operator=(const OutboundSender& other);
  OutboundSender(OutboundSender&& other) noexcept;
  OutboundSender& operator=(OutboundSender&& other) noexcept;
  ~OutboundSender();

  // False when the receiver is gone; the message is then dropped.
  [[nodiscard]] bool send(WireMessage message) const;

 private:
  void release();
  std::shared_ptr<OutboundState> state_;
};

class OutboundReceiver {
 public:
  explicit OutboundReceiver(std::shared_ptr<OutboundState> state);
  OutboundReceiver(OutboundReceiver&&) noexcept = default;
  OutboundReceiver& operator=(OutboundReceiver&&) noexcept = default;
  // Dropping the receiver makes every later send fail.
  ~OutboundReceiver();

  // Blocks the calling thread for the next message; none once every sender is
  // gone and the queue is empty, or once the channel was stopped.
  [[nodiscard]] std::optional<WireMessage> recv_blocking();

  // Stops the channel from any thread: queued messages are dropped, the
  // receiver sees the end, and sends fail from now on.
  void stop();

  const std::shared_ptr<OutboundState>& state() const { return state_; }

 private:
  std::shared_ptr<OutboundState> state_;
};

struct OutboundChannel {
  OutboundSender sender;
  OutboundReceiver receiver;
};

[[nodiscard]] OutboundChannel make_outbound_channel();

// The writer: each message is written whole with blocking writes, in channel
// order, before the next is taken. Ends when the channel ends, or at the first
// failed write with "mcp serve: write error: {}" (dropping the receiver, so that
// later sends fail). Runs on a thread of its own.
[[nodiscard]] std::optional<std::string> write_loop(OutboundReceiver receiver, util::UniqueFd out);

// The writer thread of one server. finish() lets it write what is queued and
// then end; stop() drops what is still queued and lets the thread end after
// the write under way. The thread is never joined, since a client that stopped
// reading could block a write for good.
//
// A second thread watches the output while the writer runs: a pipe or socket
// whose reader has gone reports an error or a hang-up without anything being
// written, so a server with nothing to say learns that its client is gone.
// When the writer cannot be started, the output counts as closed at once
// ("mcp serve: cannot start a thread for writing output: …"); without the
// watcher, a gone reader shows at the next write.
class WriterThread {
 public:
  WriterThread(OutboundReceiver receiver, util::UniqueFd out);
  ~WriterThread();
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;

  // Writes every message queued so far, then ends the writer (later sends
  // fail); yields the write error that ended it early, or that the output's
  // reader went away, if either happened.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> finish();
  void stop();

  // Set once the output can take nothing more: a write failed, or its reader
  // went away ("mcp serve: write error: Broken pipe" then).
  [[nodiscard]] const util::OneShot& output_closed() const;

 private:
  std::shared_ptr<OutboundState> state_;
};

}  // namespace kavo::mcp_server
