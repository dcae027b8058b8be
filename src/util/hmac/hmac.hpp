// HMAC-SHA256 (RFC 2104) through OpenSSL's libcrypto, with the hexadecimal
// forms signatures travel in and a comparison that takes the same time
// whichever byte differs, for tokens and signatures alike.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavo::util {

using HmacSha256 = std::array<std::uint8_t, 32>;

[[nodiscard]] HmacSha256 hmac_sha256(std::string_view key, std::string_view message);

// Two lower-case hexadecimal digits per byte.
[[nodiscard]] std::string hex_lower(std::string_view bytes);
[[nodiscard]] std::string hex_lower(const HmacSha256& digest);

// The bytes of a hexadecimal text (either case); nothing for an odd length or
// a character that is no hexadecimal digit.
[[nodiscard]] std::optional<std::string> hex_decode(std::string_view text);

// True when both texts are equal. Only the lengths are compared first; equal
// lengths are compared over every byte, however early a difference lies.
[[nodiscard]] bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace kavo::util
