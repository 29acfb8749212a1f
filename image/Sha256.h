// SHA-256 (FIPS 180-4), to name an image file by its contents: the same
// digest as sha256sum gives for the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrava {

class Sha256 {
 public:
  Sha256();

  // Adds `n` bytes; call as often as needed, in order.
  void Update(const uint8_t* bytes, std::size_t n);

  // The digest of everything added, as 64 lowercase hex digits. Ends the
  // hash: Update must not be called after it.
  std::string HexDigest();

 private:
  void Compress(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  uint64_t totalBytes_ = 0;
};

}  // namespace kestrava
