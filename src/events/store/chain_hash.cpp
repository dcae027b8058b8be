/*
 * Chains the rows by feeding each row's fields, then the previous row's hash, into one SHA-256, so
 * that a change to an earlier row's hash changes the ones after it.
 */
#include "events/store/chain_hash.hpp"

#include <array>

#include "util/crypto/sha256.hpp"

namespace kavo::events::store {

std::string chain_hash_v2(std::string_view event_id, std::uint64_t sequence, std::string_view data,
                          std::string_view prev_hash) {
  std::array<unsigned char, 8> little_endian{};
  for (std::size_t i = 0; i < little_endian.size(); ++i) {
    // Shifting puts the lowest byte first whatever the machine's own byte order: sequence 258
    // gives 2, 1 and six zeros.
    little_endian[i] = static_cast<unsigned char>(sequence >> (8 * i));
  }
  util::Sha256 hasher;
  hasher.update("v2");
  hasher.update(event_id);
  hasher.update(little_endian.data(), little_endian.size());
  hasher.update(data);
  hasher.update(prev_hash);
  return "v2:" + hasher.finish_hex();
}

std::string chain_hash_legacy(std::string_view event_id, std::string_view data,
                              std::string_view prev_hash) {
  util::Sha256 hasher;
  hasher.update(event_id);
  hasher.update(data);
  hasher.update(prev_hash);
  return hasher.finish_hex();
}

}  // namespace kavo::events::store
