// Fixed ids for tests that need byte-exact texts.
#pragma once

#include <string>
#include <string_view>

#include "util/id/uuid.hpp"

namespace kavo::events::testing {

// A UUID from its 32 hexadecimal digits.
inline util::Uuid uuid_from_hex(std::string_view hex32) {
  util::Uuid id;
  for (std::size_t i = 0; i < 16; ++i) {
    id.bytes[i] =
        static_cast<std::uint8_t>(std::stoi(std::string(hex32.substr(2 * i, 2)), nullptr, 16));
  }
  return id;
}

inline const util::Uuid kFixedId = uuid_from_hex("0b5c8f1e4a1d4c2b9a7e1f2e3d4c5b6a");
inline constexpr std::string_view kFixedIdText = "0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a";

}  // namespace kavo::events::testing
