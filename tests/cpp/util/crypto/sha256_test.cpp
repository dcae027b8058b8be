/*
 * Checks whole-string digests against known SHA-256 results, then feeds "abc" as "a" and "bc" to
 * show that splitting the input leaves the digest unchanged.
 */
#include "util/crypto/sha256.hpp"

#include <gtest/gtest.h>

namespace kavo::util {
namespace {

TEST(Sha256, KnownVectorsAndIncrementalUpdatesAgree) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  pieces.update("a");
  pieces.update(std::string_view("bc"));
  EXPECT_EQ(pieces.finish_hex(), sha256_hex("abc"));
}

}  // namespace
}  // namespace kavo::util
