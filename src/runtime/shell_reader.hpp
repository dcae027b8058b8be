// Reading a pooled shell's output up to the sentinel lines that end a command.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/captured_stream.hpp"
#include "runtime/sentinel_watch.hpp"
#include "runtime/shell_output.hpp"
#include "util/process/async_pipe.hpp"

namespace kavo::runtime {

inline constexpr std::size_t kShellReadBuffer = 8192;
// A line start held back this long without a line feed cannot be a sentinel
// line (the frame prints the sentinel and its status alone on a line).
inline constexpr std::size_t kSentinelLineLimit = 4096;

// Writes the follow-up of a command's group, with the stem given, once the
// shell was seen starting the group.
using WriteFollowUp = std::function<boost::asio::awaitable<void>(std::string stem)>;

// One of the shell's output streams, read through an 8192-byte buffer. Bytes
// after a sentinel line stay buffered for the next command.
class ShellLineReader {
 public:
  ShellLineReader(boost::asio::any_io_executor executor, util::UniqueFd fd);

  // Gives every byte before the line that `watch` takes for a sentinel of
  // `stream` to `text` and yields the rest of that trimmed line; stale
  // sentinel lines and the started line are left out (not what precedes the
  // started line on its line), and the started line has `follow_up` write the
  // follow-up with a fresh stem (while the watch has one to give). `Died` at
  // the end of the stream or on a read error.
  // Memory stays bounded however much is read: long lines pass through
  // without being held.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, ShellError>> read_to_sentinel(
      SentinelWatch& watch, SentinelWatch::Stream stream, CapturedStream& text,
      const WriteFollowUp& follow_up = {});

 private:
  util::AsyncPipe pipe_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // The start of a line whose end has not arrived yet; it may be a sentinel.
  std::string partial_;
  // The current line is known not to be a sentinel; its bytes pass straight on.
  bool in_plain_line_ = false;
};

// What a command wrote on its two streams.
struct CapturedOutput {
  CapturedStream out;
  CapturedStream err;
};

// Reads both streams at once, each to its sentinel or to its end, into
// `captured`, and yields the exit status of the standard-output sentinel.
// `Died` when either stream ended first: the other one is still read to its
// sentinel or end, so what a shell wrote before it ended is all there.
[[nodiscard]] boost::asio::awaitable<std::expected<std::int32_t, ShellError>> read_until_sentinel(
    ShellLineReader& out, ShellLineReader& err, SentinelWatch& watch, CapturedOutput& captured,
    const WriteFollowUp& follow_up = {});

// The output of a command whose frame completed with `exit_code`.
[[nodiscard]] ShellOutput captured_output(const CapturedOutput& captured, std::int32_t exit_code);

// A signed 32-bit decimal (optional sign, then digits only), or the reason it
// is not one: "cannot parse integer from empty string", "invalid digit found
// in string", "number too large to fit in target type", "number too small to
// fit in target type".
[[nodiscard]] std::expected<std::int32_t, std::string> parse_exit_status(std::string_view text);

}  // namespace kavo::runtime
