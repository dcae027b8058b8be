#include "runtime/shell_reader.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <utility>

#include "util/text/unicode_trim.hpp"
#include "util/text/utf8.hpp"

namespace kavo::runtime {
namespace {

// What the watch makes of one whole line. Most lines do not hold the markers'
// start at all; only those that do are decoded.
SentinelWatch::Line judge(std::string_view line, SentinelWatch& watch,
                          SentinelWatch::Stream stream) {
  if (line.find(kMarkerStart) == std::string_view::npos) return {};
  const std::string decoded = util::sanitize_utf8(line);
  return watch.classify(util::trim_unicode(decoded), stream);
}

}  // namespace

ShellLineReader::ShellLineReader(boost::asio::any_io_executor executor, util::UniqueFd fd)
    : pipe_(std::move(executor), std::move(fd)), buffer_(new char[kShellReadBuffer]) {}

boost::asio::awaitable<std::expected<std::string, ShellError>> ShellLineReader::read_to_sentinel(
    SentinelWatch& watch, SentinelWatch::Stream stream, CapturedStream& text,
    const WriteFollowUp& follow_up) {
  for (;;) {
    while (begin_ < end_) {
      const std::string_view buffered(buffer_.get() + begin_, end_ - begin_);
      if (in_plain_line_) {
        const std::size_t newline = buffered.find('\n');
        const std::size_t length =
            newline == std::string_view::npos ? buffered.size() : newline + 1;
        text.append(buffered.substr(0, length));
        begin_ += length;
        in_plain_line_ = newline == std::string_view::npos;
        continue;
      }
      const std::size_t last_newline = buffered.rfind('\n');
      if (last_newline == std::string_view::npos) {
        partial_.append(buffered);
        begin_ = end_;
        if (partial_.size() > kSentinelLineLimit) {
          text.append(partial_);
          partial_.clear();
          in_plain_line_ = true;
        }
        break;
      }
      std::string line;
      if (!partial_.empty()) {
        // The line begun in an earlier read ends here; it is looked at alone.
        const std::size_t length = buffered.find('\n') + 1;
        partial_.append(buffered.substr(0, length));
        begin_ += length;
        line = std::exchange(partial_, {});
      } else {
        // Whole lines up to the first one that holds the markers' start go in
        // one piece: only such a line can be a marker.
        const std::string_view lines = buffered.substr(0, last_newline + 1);
        const std::size_t hit = lines.find(kMarkerStart);
        if (hit == std::string_view::npos) {
          text.append(lines);
          begin_ += lines.size();
          continue;
        }
        const std::size_t line_start =
            lines.rfind('\n', hit) == std::string_view::npos ? 0 : lines.rfind('\n', hit) + 1;
        const std::size_t line_end = lines.find('\n', hit) + 1;
        text.append(lines.substr(0, line_start));
        line = lines.substr(line_start, line_end - line_start);
        begin_ += line_end;
      }
      auto verdict = judge(line, watch, stream);
      switch (verdict.kind) {
        case SentinelWatch::Kind::Sentinel:
          co_return std::move(verdict.rest);
        case SentinelWatch::Kind::Text:
          text.append(line);
          break;
        case SentinelWatch::Kind::Stale:
          break;
        case SentinelWatch::Kind::Started:
          // What the shell printed while it read the group is the command's.
          text.append(std::string_view(line).substr(0, line.rfind(kMarkerStart)));
          // The shell has read the command's group whole: the follow-up waits
          // in its input for the group to end, or to be dropped.
          if (follow_up) {
            if (auto stem = watch.draw_stem()) co_await follow_up(std::move(*stem));
          }
          break;
      }
    }
    auto got = co_await pipe_.read_some(std::span<char>(buffer_.get(), kShellReadBuffer));
    if (!got || *got == 0) {
      // Whatever the stream held last is output too.
      text.append(partial_);
      partial_.clear();
      co_return std::unexpected(ShellError::died());
    }
    begin_ = 0;
    end_ = *got;
  }
}

boost::asio::awaitable<std::expected<std::int32_t, ShellError>> read_until_sentinel(
    ShellLineReader& out, ShellLineReader& err, SentinelWatch& watch, CapturedOutput& captured,
    const WriteFollowUp& follow_up) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Stream = SentinelWatch::Stream;
  // Neither branch throws, so the end of one stream leaves the other to be read on.
  auto [from_out, from_err] =
      co_await (out.read_to_sentinel(watch, Stream::Out, captured.out, follow_up) &&
                err.read_to_sentinel(watch, Stream::Err, captured.err, follow_up));
  if (!from_out) co_return std::unexpected(from_out.error());
  if (!from_err) co_return std::unexpected(from_err.error());
  auto status = parse_exit_status(*from_out);
  if (!status) {
    co_return std::unexpected(
        ShellError::sentinel_parse("bad exit code '" + *from_out + "': " + status.error()));
  }
  co_return *status;
}

ShellOutput captured_output(const CapturedOutput& captured, std::int32_t exit_code) {
  return ShellOutput{.stdout_text = captured.out.text(),
                     .stderr_text = captured.err.text(),
                     .exit_code = exit_code,
                     .timed_out = false};
}

std::expected<std::int32_t, std::string> parse_exit_status(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  // Digits are taken left to right and the first fault ends the parse, so an
  // overflow is reported even when a bad character follows it.
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + (c - '0');
    if (!negative && value > INT32_MAX) {
      return std::unexpected("number too large to fit in target type");
    }
    if (negative && -value < INT32_MIN) {
      return std::unexpected("number too small to fit in target type");
    }
  }
  if (negative) value = -value;
  return static_cast<std::int32_t>(value);
}

}  // namespace kavo::runtime
