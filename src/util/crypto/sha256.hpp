// SHA-256 (FIPS 180-4) through OpenSSL's libcrypto.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kavo::util {

// Incremental hasher for digests built from several pieces (the chain hash).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // Finishes the digest; the hasher must not be updated afterwards.
  std::array<std::uint8_t, 32> finish();
  // Finishes and returns 64 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// Lower-case hexadecimal text of arbitrary bytes.
std::string to_hex(const std::uint8_t* data, std::size_t size);

}  // namespace kavo::util
