/*
 * Holds a stream in bounded memory and reads text back from it. Bytes fill the head first; what
 * follows goes to a tail that is cut back to its latest bytes as it grows. `text` uses the head
 * alone, while `last_lines` joins both parts if nothing was dropped and otherwise works from the
 * tail.
 */
#include "runtime/captured_stream.hpp"

#include <algorithm>

#include "util/text/unicode_trim.hpp"
#include "util/text/utf8.hpp"

namespace kavo::runtime {
namespace {

bool is_ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed_end(std::string text) {
  text.resize(util::trim_unicode_end(text).size());
  return text;
}

}  // namespace

void CapturedStream::append(std::string_view bytes) {
  total_ += bytes.size();
  const std::size_t room = kCapturedHeadBytes - head_.size();
  const std::size_t into_head = std::min(room, bytes.size());
  head_.append(bytes.substr(0, into_head));
  bytes.remove_prefix(into_head);
  if (bytes.empty()) return;
  if (!printed_past_head_) {
    printed_past_head_ = !std::all_of(bytes.begin(), bytes.end(), is_ascii_blank);
  }
  if (bytes.size() >= kCapturedTailBytes) {
    tail_.assign(bytes.substr(bytes.size() - kCapturedTailBytes));
    return;
  }
  tail_.append(bytes);
  // The tail may reach 8192 bytes before it is cut to 4096, so small appends seldom move bytes.
  if (tail_.size() > 2 * kCapturedTailBytes) tail_.erase(0, tail_.size() - kCapturedTailBytes);
}

std::string CapturedStream::text() const {
  std::string text = util::sanitize_utf8(head_);
  return printed_past_head_ ? text : trimmed_end(std::move(text));
}

std::string CapturedStream::last_lines(std::size_t limit) const {
  // The bytes past the head are all in the tail until the tail first drops some.
  const std::uint64_t past_head = total_ - head_.size();
  // Once bytes were dropped, head and tail no longer meet, and the tail may open in mid-line.
  const std::string end = past_head == tail_.size() ? head_ + tail_ : tail_;
  const std::string_view trimmed = util::trim_unicode_end(end);
  if (trimmed.size() <= limit && past_head == tail_.size()) return util::sanitize_utf8(trimmed);
  const std::size_t start = trimmed.size() > limit ? trimmed.size() - limit : 0;
  std::string_view last = trimmed.substr(start);
  // With limit 3, "ab\ncde" gives start 3, just after the newline, so "cde" stays whole.
  if (start > 0 && trimmed[start - 1] == '\n') {
    // The limit falls on a line start.
  } else if (const auto newline = last.find('\n'); newline != std::string_view::npos) {
    // A start of 0 also comes here when the tail lost bytes, as its first line may be a fragment.
    last.remove_prefix(newline + 1);
  } else {
    // No line starts within the limit: the bytes from the first whole character.
    while (!last.empty() && (static_cast<unsigned char>(last.front()) & 0xC0) == 0x80) {
      last.remove_prefix(1);
    }
  }
  return util::sanitize_utf8(last);
}

}  // namespace kavo::runtime
