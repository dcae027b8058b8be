#include "cli/wait_notice.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "cli/wait_board.hpp"
#include "util/io/stdout_writer.hpp"

namespace kavo::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A wait shorter than this goes unremarked.
constexpr auto kQuietFor = 3s;

// Rewriting a line in place needs a terminal that understands "\r" and erase.
bool live_terminal(int fd) {
  if (::isatty(fd) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

void show(const std::string& text) {
  (void)util::write_all(STDERR_FILENO, text);
}

asio::awaitable<void> watch(events::Subscription events, std::shared_ptr<util::OneShot> stop,
                            std::shared_ptr<util::OneShot> ended) {
  WaitBoard board;
  std::string shown;
  while (!stop->is_set()) {
    auto raced = co_await (events.recv_for(1s) || stop->wait());
    if (raced.index() == 1) break;
    auto& next = std::get<0>(raced);
    const auto now = WaitBoard::Clock::now();
    if (next) {
      board.note(**next, now);
    } else if (next.error() == util::RecvError::closed) {
      break;
    }
    std::string line = board.line(now, kQuietFor).value_or("");
    if (line == shown) continue;
    // Standard output may have moved on meanwhile: the line is written whole
    // each time, from the start of the row.
    show(line.empty() ? "\r\x1b[K" : "\r" + line + "\x1b[K");
    shown = std::move(line);
  }
  if (!shown.empty()) show("\r\x1b[K");
  ended->set();
}

}  // namespace

asio::awaitable<WaitNotice> WaitNotice::start(events::EventBusPtr bus) {
  WaitNotice notice;
  if (!live_terminal(STDERR_FILENO)) co_return notice;
  notice.stop_ = std::make_shared<util::OneShot>();
  notice.ended_ = std::make_shared<util::OneShot>();
  asio::co_spawn(co_await asio::this_coro::executor,
                 watch(bus->subscribe(), notice.stop_, notice.ended_), asio::detached);
  co_return notice;
}

asio::awaitable<void> WaitNotice::stop() {
  if (!stop_) co_return;
  stop_->set();
  co_await ended_->wait();
}

}  // namespace kavo::cli
