// The two counts of one chain check: rows whose hash was checked, and rows
// older than the chain, which are exempt.
#pragma once

#include <cstdint>

namespace kavo::events::store {

struct ChainCheck {
  std::uint64_t verified = 0;
  std::uint64_t legacy = 0;

  friend bool operator==(const ChainCheck&, const ChainCheck&) = default;
};

}  // namespace kavo::events::store
