// Key decoding over a real pseudo-terminal: the bytes a terminal sends for
// each key, read through ncurses as the browser reads them.
#include <gtest/gtest.h>

#ifndef NCURSES_WIDECHAR
// curses.h reads this macro to decide whether to declare the wide-character functions, so it has
// to be set before the include.
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>
#include <locale.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cli/observe/keys.hpp"

namespace kavo::cli::observe {
namespace {

// Runs ncurses on the slave end of a pseudo-terminal while the test writes to the master end, as a
// keyboard would. If setup fails, screen_ stays null and ok() reports it.
class PtyScreen {
 public:
  PtyScreen() {
    ::setlocale(LC_ALL, "C.UTF-8");
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    // Each stream gets its own duplicate, because fclose closes the descriptor beneath it and
    // slave_ is closed separately.
    in_ = ::fdopen(::dup(slave_), "r");
    out_ = ::fdopen(::dup(slave_), "w");
    screen_ = ::newterm(const_cast<char*>("xterm-256color"), out_, in_);
    if (screen_ == nullptr) return;
    ::set_term(screen_);
    // Raw mode delivers Control+c as byte 3 instead of raising a signal, and nonl() below keeps a
    // carriage return from being turned into a newline.
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    // A lone escape byte counts as the Esc key once 25 ms pass without the rest of a sequence.
    set_escdelay(25);
  }
  ~PtyScreen() {
    // endwin() still writes to out_, so the screen goes before the streams.
    if (screen_) {
      endwin();
      delscreen(screen_);
    }
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    ::close(slave_);
    ::close(master_);
  }
  bool ok() const { return screen_ != nullptr; }

  // Types the bytes, lets them arrive, then reads one burst.
  std::vector<Key> type(const std::string& bytes) {
    EXPECT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return decode_keys(read_input_burst());
  }

 private:
  int master_ = -1, slave_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  SCREEN* screen_ = nullptr;
};

Key with(Key key, bool control, bool alt) {
  key.control = control;
  key.alt = alt;
  return key;
}

TEST(KeyDecoding, BytesOfATerminalBecomeKeys) {
  PtyScreen pty;
  ASSERT_TRUE(pty.ok());
  const Key c = Key::character(U'c');
  const Key q = Key::character(U'q');
  struct Case {
    const char* bytes;
    std::vector<Key> keys;
  };
  // A leading escape byte that starts no known sequence means Alt, and byte 3 is Control+c, so
  // both together set both flags.
  const Case cases[] = {
      {"\x1bOA", {Key::of(KeyCode::Up)}},
      {"\x1bOB", {Key::of(KeyCode::Down)}},
      {"\x1b[Z", {Key::of(KeyCode::BackTab)}},
      {"\t", {Key::of(KeyCode::Tab)}},
      {"\r", {Key::of(KeyCode::Enter)}},
      {"\n", {Key::of(KeyCode::Enter)}},
      {"\x1b", {Key::of(KeyCode::Esc)}},
      {"\x1bq", {with(q, false, true)}},
      {"\x03", {with(c, true, false)}},
      {"\x1b\x03", {with(c, true, true)}},
      {"jk", {Key::character(U'j'), Key::character(U'k')}},
      {"é", {Key::character(U'é')}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(k.bytes)));
    EXPECT_EQ(pty.type(k.bytes), k.keys);
  }
}

}  // namespace
}  // namespace kavo::cli::observe
