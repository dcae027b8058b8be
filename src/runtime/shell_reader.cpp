#include "runtime/shell_reader.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <optional>

#include "util/text/unicode_trim.hpp"
#include "util/text/utf8.hpp"

namespace kavo::runtime {
namespace {

// Carries a stream's failure out of one branch of the joint read, so that the
// other branch is cancelled at once.
struct StreamFailed : std::exception {
  explicit StreamFailed(ShellError e) : error(std::move(e)) {}
  ShellError error;
};

std::optional<std::string> sentinel_rest(std::string_view line, std::string_view prefix) {
  // Most lines do not hold the prefix at all; only those that do are decoded.
  if (line.find(prefix) == std::string_view::npos) return std::nullopt;
  const std::string decoded = util::sanitize_utf8(line);
  std::string_view trimmed = util::trim_unicode(decoded);
  if (!trimmed.starts_with(prefix)) return std::nullopt;
  return std::string(trimmed.substr(prefix.size()));
}

boost::asio::awaitable<std::string> read_stream(ShellLineReader& reader, std::string_view prefix,
                                                std::string& text) {
  auto rest = co_await reader.read_to_sentinel(prefix, text);
  if (!rest) throw StreamFailed(rest.error());
  co_return std::move(*rest);
}

void trim_end_in_place(std::string& text) {
  text.resize(util::trim_unicode_end(text).size());
}

}  // namespace

ShellLineReader::ShellLineReader(boost::asio::any_io_executor executor, util::UniqueFd fd)
    : pipe_(std::move(executor), std::move(fd)), buffer_(new char[kShellReadBuffer]) {}

boost::asio::awaitable<std::expected<std::string, ShellError>> ShellLineReader::read_to_sentinel(
    std::string_view prefix, std::string& text) {
  std::string partial;  // a line whose end has not arrived yet
  for (;;) {
    while (begin_ < end_) {
      const std::string_view buffered(buffer_.get() + begin_, end_ - begin_);
      const std::size_t last_newline = buffered.rfind('\n');
      if (last_newline == std::string_view::npos) {
        partial.append(buffered);
        begin_ = end_;
        break;
      }
      if (!partial.empty()) {
        // The line begun in an earlier read ends here; it is looked at alone.
        const std::size_t length = buffered.find('\n') + 1;
        partial.append(buffered.substr(0, length));
        begin_ += length;
        if (auto rest = sentinel_rest(partial, prefix)) co_return std::move(*rest);
        util::append_sanitized_utf8(text, partial);
        partial.clear();
        continue;
      }
      // Whole lines up to the first one that holds the prefix go in one piece:
      // only such a line can be a sentinel.
      const std::string_view lines = buffered.substr(0, last_newline + 1);
      const std::size_t hit = lines.find(prefix);
      if (hit == std::string_view::npos) {
        util::append_sanitized_utf8(text, lines);
        begin_ += lines.size();
        continue;
      }
      const std::size_t line_start =
          lines.rfind('\n', hit) == std::string_view::npos ? 0 : lines.rfind('\n', hit) + 1;
      const std::size_t line_end = lines.find('\n', hit) + 1;
      util::append_sanitized_utf8(text, lines.substr(0, line_start));
      const std::string_view line = lines.substr(line_start, line_end - line_start);
      begin_ += line_end;
      if (auto rest = sentinel_rest(line, prefix)) co_return std::move(*rest);
      util::append_sanitized_utf8(text, line);
    }
    auto got = co_await pipe_.read_some(std::span<char>(buffer_.get(), kShellReadBuffer));
    if (!got || *got == 0) co_return std::unexpected(ShellError::died());
    begin_ = 0;
    end_ = *got;
  }
}

boost::asio::awaitable<std::expected<ShellOutput, ShellError>> read_until_sentinel(
    ShellLineReader& out, ShellLineReader& err, std::string_view prefix) {
  using namespace boost::asio::experimental::awaitable_operators;
  ShellOutput output;
  std::string status_text;
  try {
    auto [from_out, from_err] = co_await (read_stream(out, prefix, output.stdout_text) &&
                                          read_stream(err, prefix, output.stderr_text));
    status_text = std::move(from_out);
  } catch (const StreamFailed& failed) {
    co_return std::unexpected(failed.error);
  }
  auto status = parse_exit_status(status_text);
  if (!status) {
    co_return std::unexpected(
        ShellError::sentinel_parse("bad exit code '" + status_text + "': " + status.error()));
  }
  output.exit_code = *status;
  trim_end_in_place(output.stdout_text);
  trim_end_in_place(output.stderr_text);
  co_return output;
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
