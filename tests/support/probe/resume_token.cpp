// Resume tokens of the MCP server's reasoning requests, signed and checked with
// a given key and clock.
#include <charconv>
#include <iostream>
#include <optional>
#include <span>
#include <string>

#include "mcp_server/reasoning.hpp"
#include "probe.hpp"
#include "util/hmac/hmac.hpp"
#include "util/id/uuid_parse.hpp"

namespace kavo::probe {
namespace {

// Signs a resume token or checks one, taking both the key and the current time from the command
// line instead of from stored state or the system clock. The texts first pass through key_of and
// time_of, and malformed ones end in the usage message. A refused token counts as an answer, not a
// failure: it is printed with the word "error" and the exit status stays 0.
constexpr const char* kUsage =
    "resume-token sign KEY_HEX REQUEST_ID STREAM_ID CORRELATION_ID NOW | "
    "resume-token check KEY_HEX TOKEN NOW";

std::optional<mcp_server::ResumeKey> key_of(const std::string& hex) {
  // Two hex digits make a byte, so 64 digits give a 32-byte key.
  if (hex.size() != 64) return std::nullopt;
  auto bytes = util::hex_decode(hex);
  if (!bytes) return std::nullopt;
  return mcp_server::ResumeKey{std::move(*bytes)};
}

// Unix seconds with an optional fraction of up to nine digits.
std::optional<util::UtcTime> time_of(std::string_view text) {
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  util::UtcTime time;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), time.seconds);
  // Requiring the parse to end at the last character refuses trailing text such as "12x".
  if (whole.empty() || ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
  if (dot == std::string_view::npos) return time;
  const std::string_view fraction = text.substr(dot + 1);
  // A dot needs one to nine digits after it, so "12." is refused.
  if (fraction.empty() || fraction.size() > 9) return std::nullopt;
  std::uint32_t nanos = 0;
  // Short fractions are padded with zeros on the right: "1.5" reads a 5 and eight zeros, giving
  // 500000000 nanoseconds. The largest value, 999999999, fits in 32 bits.
  for (std::size_t i = 0; i < 9; ++i) {
    const char c = i < fraction.size() ? fraction[i] : '0';
    if (c < '0' || c > '9') return std::nullopt;
    nanos = nanos * 10 + static_cast<std::uint32_t>(c - '0');
  }
  time.nanos = nanos;
  return time;
}

int resume_token_command(std::span<const std::string> args) {
  if (args.empty()) return usage_error(kUsage);
  // The counts include the word "sign" or "check" itself; a wrong count falls through to the usage
  // error at the end.
  if (args[0] == "sign" && args.size() == 6) {
    auto key = key_of(args[1]);
    auto correlation = util::parse_uuid(args[4]);
    auto now = time_of(args[5]);
    if (!key || !correlation || !now) return usage_error(kUsage);
    std::cout << mcp_server::sign_resume_token(*key, args[2], args[3], *correlation, *now) << '\n';
    return 0;
  }
  if (args[0] == "check" && args.size() == 4) {
    auto key = key_of(args[1]);
    auto now = time_of(args[3]);
    if (!key || !now) return usage_error(kUsage);
    auto checked = mcp_server::check_resume_token(*key, args[2], *now);
    if (!checked) {
      std::cout << "error " << mcp_server::resume_token_error_text(checked.error()) << '\n';
      return 0;
    }
    std::cout << "ok " << checked->request_id << '|' << checked->stream_id << '|'
              << checked->correlation_id.to_string() << '|' << checked->expiry << '\n';
    return 0;
  }
  return usage_error(kUsage);
}

}  // namespace

KAVO_PROBE_COMMAND("resume-token", kUsage, resume_token_command);

}  // namespace kavo::probe
