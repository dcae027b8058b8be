/*
 * Computes HMAC-SHA256 digests through OpenSSL and turns bytes into hexadecimal text and back.
 * Both encoders share one loop, and decoding their output gives back the same bytes. No call
 * depends on an earlier one.
 */
#include "util/hmac/hmac.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace kavo::util {

HmacSha256 hmac_sha256(std::string_view key, std::string_view message) {
  HmacSha256 digest{};
  std::size_t length = 0;
  // Zero-length key and message still need valid pointers.
  static const unsigned char kEmpty = 0;
  const auto* key_bytes =
      key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  const auto* message_bytes =
      message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_bytes, key.size(), message_bytes,
            message.size(), digest.data(), digest.size(), &length);
  return digest;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char shifted right would index before kDigits. Byte 0x3c gives
  // "3", then "c".
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

std::string hex_lower(const HmacSha256& digest) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

namespace {

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Outside 0 to 15, so it can't be mistaken for a digit's value.
  return -1;
}

}  // namespace

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  // The even length checked above keeps i + 1 in range; empty text yields an empty string, not
  // nullopt. "4F" becomes (4 << 4) | 15 = 79.
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(static_cast<unsigned char>(text[i]));
    const int low = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>((high << 4) | low);
  }
  return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so unequal lengths must never reach it.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kavo::util
