/*
 * Pins both chain hash functions to fixed digests, so any change to the bytes they hash fails
 * here.
 */
#include "events/store/chain_hash.hpp"

#include <gtest/gtest.h>

namespace kavo::events::store {
namespace {

constexpr const char* kId = "0b1e2c3d-4f50-4a6b-8c7d-8e9fa0b1c2d3";

// Expected digests were computed with an independent SHA-256 implementation.
TEST(ChainHash, V2IsByteExactAndCoversTheSequenceLittleEndian) {
  const std::string first = chain_hash_v2(kId, 1, R"({"a":1})", "");
  EXPECT_EQ(first, "v2:e3489bd0ba47c274d161d0cacfd4bf967a07a5c8d52c5cfdb31b8bdfa45e5040");
  // Eight different bytes expose the byte order: little-endian feeds them in as 08 07 down to 01.
  EXPECT_EQ(chain_hash_v2(kId, 0x0102030405060708ULL, "caf\xC3\xA9", first),
            "v2:e6480b46c7ac26b726c7b42c215ee97bda705430278456d29b07e5d2fb87da86");
  // Only the sequence differs from the first call.
  EXPECT_NE(chain_hash_v2(kId, 2, R"({"a":1})", ""), first);
}

TEST(ChainHash, LegacyHasNoMarkerAndNoSequence) {
  EXPECT_EQ(chain_hash_legacy(kId, R"({"a":1})", ""),
            "ac93b07bacf0dc96c06d84194dd99bb901c68f181caa02bdc414f2162505c23c");
}

}  // namespace
}  // namespace kavo::events::store
