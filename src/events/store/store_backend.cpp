/*
 * Turns the optional store setting into the backend to open, and prints a backend for diagnostics.
 * The setting is trimmed of Unicode white space, then matched by prefix; an absent or blank one
 * falls back to a SQLite file under the root. Both the debug text and the error for an unsupported
 * setting pass through the same masking, so user info in a URL stays out of them.
 */
#include "events/store/store_backend.hpp"

#include <array>
#include <cstdint>

#include "util/text/debug_quote.hpp"
#include "util/text/utf8.hpp"

namespace kavo::events::store {
namespace {

bool is_white_space(char32_t c) {
  static constexpr std::array<char32_t, 8> kWide = {0x85,   0xA0,   0x1680, 0x2028,
                                                    0x2029, 0x202F, 0x205F, 0x3000};
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  for (char32_t w : kWide) {
    if (c == w) return true;
  }
  return false;
}

// Decodes the well-formed (checked, so never overlong) sequence of `len` bytes at `p` (len from its
// lead byte).
char32_t decode(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0];
  // The mask keeps the lead byte's payload bits: for C2 A0, 0xFF >> 3 is 0x1F, leaving 2, and (2
  // << 6) | 0x20 gives U+00A0.
  char32_t c = p[0] & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // A continuation byte or 0xF8 and above cannot lead a sequence; both trimming loops stop on 0.
  return 0;
}

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Trims the Unicode White_Space characters from both ends; malformed bytes stop
// the trimming, they are never removed.
std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const std::size_t len = sequence_length(bytes[begin]);
    // Must precede decode, which checks neither bounds nor form.
    if (len == 0 || begin + len > end || !util::is_valid_utf8(text.substr(begin, len))) break;
    if (!is_white_space(decode(bytes + begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(bytes[start])) --start;
    const std::size_t len = sequence_length(bytes[start]);
    // The lead byte must account for exactly the bytes stepped back over; a stray continuation
    // byte yields 0 and stops here.
    if (len != end - start || !util::is_valid_utf8(text.substr(start, len))) break;
    if (!is_white_space(decode(bytes + start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

StoreBackend default_backend(const std::filesystem::path& root) {
  return StoreBackend::Sqlite{root / ".kavo" / "events.db"};
}

}  // namespace

std::string mask_user_info(std::string_view url) {
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t slashes = url.find("//");
  const std::size_t keep = (slashes != std::string_view::npos && slashes < at) ? slashes + 2 : 0;
  std::string masked(url.substr(0, keep));
  masked += url.substr(at + 1);
  return masked;
}

std::string StoreBackend::debug_string() const {
  std::string out;
  if (const auto* s = sqlite()) {
    out = "Sqlite { path: ";
    util::append_debug_quoted(out, s->path.native());
  } else {
    // postgres() is dereferenced unchecked, so a further backend kind needs its own branch.
    out = "Postgres { url: ";
    util::append_debug_quoted(out, mask_user_info(postgres()->url));
  }
  out += " }";
  return out;
}

std::expected<StoreBackend, config::ConfigError> resolve_store_backend(
    const std::optional<std::string>& setting, const std::filesystem::path& root) {
  if (!setting) return default_backend(root);
  const std::string_view text = trim_white_space(*setting);
  if (text.empty() || text == "sqlite") return default_backend(root);
  if (text.starts_with("postgres://") || text.starts_with("postgresql://")) {
    return StoreBackend::Postgres{std::string(text)};
  }
  constexpr std::string_view kSqlitePrefix = "sqlite:";
  if (text.starts_with(kSqlitePrefix)) {
    const std::string_view rest = text.substr(kSqlitePrefix.size());
    // "sqlite:/data/e.db" is used as given, while "sqlite:data/e.db" is resolved against the root.
    if (rest.starts_with('/')) return StoreBackend::Sqlite{std::filesystem::path(rest)};
    return StoreBackend::Sqlite{root / std::filesystem::path(rest)};
  }
  return std::unexpected(config::ConfigError::unsupported_store(mask_user_info(text)));
}

}  // namespace kavo::events::store
