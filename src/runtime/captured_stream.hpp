// What one output stream of a shell command wrote, kept in bounded memory: the
// first bytes whole, the last bytes for the lines a failure ends with, and a
// count of everything in between, which is read and let go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavo::runtime {

// Far more than any cut shown to the model (2000, 4000 bytes), so the texts it
// sees are those of the whole output; a command that prints a gigabyte costs this.
inline constexpr std::size_t kCapturedHeadBytes = 64 * 1024;
// The last bytes kept beyond the head, for the closing lines of a shell that ended.
inline constexpr std::size_t kCapturedTailBytes = 4096;

class CapturedStream {
 public:
  void append(std::string_view bytes);

  // The bytes written, up to the head's size, as UTF-8 (ill-formed bytes become
  // U+FFFD) with trailing white space removed as the whole text's would be.
  [[nodiscard]] std::string text() const;

  // The last whole lines of the stream within `limit` bytes (the last `limit`
  // bytes when no line starts there), trailing white space removed.
  [[nodiscard]] std::string last_lines(std::size_t limit) const;

  [[nodiscard]] std::uint64_t total_bytes() const { return total_; }

 private:
  std::string head_;
  std::string tail_;  // the latest bytes past the head, between kCapturedTailBytes and twice that
  std::uint64_t total_ = 0;
  // A byte past the head that is not ASCII white space: the whole text's
  // trailing white space then lies beyond the head, and the head is not trimmed.
  bool printed_past_head_ = false;
};

}  // namespace kavo::runtime
