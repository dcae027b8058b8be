// Reading a pooled shell's output up to the sentinel lines that end a command.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/shell_output.hpp"
#include "util/process/async_pipe.hpp"

namespace kavo::runtime {

inline constexpr std::size_t kShellReadBuffer = 8192;

// One of the shell's output streams, read through an 8192-byte buffer. Bytes
// after a sentinel line stay buffered for the next command.
class ShellLineReader {
 public:
  ShellLineReader(boost::asio::any_io_executor executor, util::UniqueFd fd);

  // Appends every line before the one that, trimmed of white space, starts
  // with `prefix` to `text` (bytes that are not UTF-8 become U+FFFD) and
  // yields the rest of that trimmed line. `Died` at the end of the stream or
  // on a read error.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, ShellError>> read_to_sentinel(
      std::string_view prefix, std::string& text);

 private:
  util::AsyncPipe pipe_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Reads both streams at once, each to its sentinel, and makes the output: the
// exit status from the standard-output sentinel, both texts without trailing
// white space. The first failure of either stream ends both reads.
[[nodiscard]] boost::asio::awaitable<std::expected<ShellOutput, ShellError>> read_until_sentinel(
    ShellLineReader& out, ShellLineReader& err, std::string_view prefix);

// A signed 32-bit decimal (optional sign, then digits only), or the reason it
// is not one: "cannot parse integer from empty string", "invalid digit found
// in string", "number too large to fit in target type", "number too small to
// fit in target type".
[[nodiscard]] std::expected<std::int32_t, std::string> parse_exit_status(std::string_view text);

}  // namespace kavo::runtime
