// 128-bit UUIDs: random version 4 ids from the operating system's secure source and
// the 36-character hyphenated lower-case text form.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kavo::util {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A fresh random UUID of version 4 with the RFC 9562 variant bits.
  static Uuid new_v4();

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
  std::string to_string() const;
  void append_to(std::string& out) const;

  bool is_nil() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace kavo::util

template <>
struct std::hash<kavo::util::Uuid> {
  std::size_t operator()(const kavo::util::Uuid& id) const noexcept;
};
