// What the terminal sends the browser: decoded keys, resizes, the end of the
// input, or a read error. Waiting for input takes nothing, so a wait that
// loses a race loses no key.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "cli/observe/keys.hpp"

namespace kavo::cli::observe {

struct InputEvent {
  enum class Kind { Key, Resize, End, Error };
  Kind kind = Kind::Key;
  Key key;
  std::string error;  // for Kind::Error
};

// Reads descriptor 0 through the ncurses screen that is open (nodelay mode).
class TerminalInput {
 public:
  explicit TerminalInput(boost::asio::any_io_executor executor);
  ~TerminalInput();
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

  // The next event if one is queued or can be read now.
  [[nodiscard]] std::optional<InputEvent> poll();
  // Returns once descriptor 0 is readable or a resize came; takes nothing.
  [[nodiscard]] boost::asio::awaitable<void> wait_ready();
  // Waits for the next event and takes it.
  [[nodiscard]] boost::asio::awaitable<InputEvent> next();

 private:
  void read_burst();
  struct Io;
  std::shared_ptr<Io> io_;
  std::deque<InputEvent> queued_;
  bool ended_ = false;
};

}  // namespace kavo::cli::observe
