/*
 * Turns a shell failure into the one line of text a user reads. Each error carries only the fields
 * its kind needs, and the message is put together when asked for, except where the text was stored
 * whole at creation. Durations are written exactly, never rounded, in the largest unit that fits.
 */
#include "runtime/shell_output.hpp"

namespace kavo::runtime {
namespace {

// `whole` followed by up to `digits` fractional digits of `fraction` (trailing
// zeros dropped), then `unit`.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits,
                          const char* unit) {
  std::string text = std::to_string(whole);
  if (fraction != 0) {
    std::string decimals = std::to_string(fraction);
    // Restores the leading zeros that to_string loses: 1'050'000'000 ns leaves the fraction
    // 50'000'000, padded to "050000000" and trimmed to "05", so "1.05s". `fraction` must have at
    // most `digits` digits, or the subtraction wraps.
    decimals.insert(0, static_cast<std::size_t>(digits) - decimals.size(), '0');
    while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
    text += '.';
    text += decimals;
  }
  text += unit;
  return text;
}

}  // namespace

std::string short_duration_text(std::chrono::nanoseconds duration) {
  // A negative count is taken as zero, since the cast would make it a huge duration.
  const auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return std::to_string(ns) + "ns";
}

ShellError ShellError::read_only_frame(const std::string& shell_path,
                                       const std::vector<std::string>& names) {
  ShellError error(Kind::ReadOnlyFrame, {});
  std::string listed;
  // PS1 and PS2 give "`PS1`, `PS2`", followed by "are".
  for (const auto& name : names) listed += (listed.empty() ? "`" : ", `") + name + "`";
  error.text_ = listed + (names.size() == 1 ? " is" : " are") +
                " read-only in the interactive shell " + shell_path +
                " \u2014 its start-up files must leave the prompts and prompt hooks writable, "
                "or set `interactive: false`";
  return error;
}

std::string ShellError::message() const {
  switch (kind_) {
    case Kind::Spawn:
      return "failed to spawn shell: " + os_error_.message();
    case Kind::WriteStdin:
      return "failed to write to shell stdin: " + os_error_.message();
    case Kind::Died:
      return "shell session died unexpectedly";
    case Kind::Timeout:
      return "command timed out after " + short_duration_text(timeout_);
    case Kind::SentinelParse:
      return "sentinel parse error: " + text_;
    case Kind::ReadOnlyFrame:
    case Kind::Unrecorded:
      return text_;
  }
  // Reached only if a kind has no case above.
  return {};
}

}  // namespace kavo::runtime
