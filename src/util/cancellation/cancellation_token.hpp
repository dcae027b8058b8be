// A shared request to stop. Copies of a token share one state; a child token is
// cancelled with its parent (and with its own cancel), never the other way round.
// Long-running tasks wait on it to learn that they should end.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace kavo::util {

namespace asio = boost::asio;

class CancellationToken {
 public:
  CancellationToken();

  // Asks every holder of this token and of every token derived from it to
  // stop; later calls change nothing.
  void cancel() const;
  [[nodiscard]] bool is_cancelled() const;

  // Returns once the token is cancelled (at once when it already is). May be
  // raced against other waits: a lost race takes nothing.
  [[nodiscard]] asio::awaitable<void> wait() const;

  // A token cancelled together with this one; cancelled at once when this
  // one already is. The parent keeps no strong reference to it.
  [[nodiscard]] CancellationToken child() const;

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kavo::util
