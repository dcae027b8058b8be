// HMAC-SHA256 (RFC 2104 over FIPS 180-4, through OpenSSL's libcrypto) and the
// hexadecimal texts that carry signatures, with a comparison whose time does
// not depend on where two signatures first differ.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavo::util {

using HmacSha256 = std::array<std::uint8_t, 32>;

[[nodiscard]] HmacSha256 hmac_sha256(std::string_view key, std::string_view data);

// Two lower-case hexadecimal digits per byte.
[[nodiscard]] std::string hex_lower(std::string_view bytes);

// The bytes of a hexadecimal text (either case); none for an odd length or a
// character that is not a hexadecimal digit. The empty text gives no bytes.
[[nodiscard]] std::optional<std::string> hex_decode(std::string_view text);

// Equal lengths and equal bytes, every byte compared.
[[nodiscard]] bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace kavo::util
