// SHA-256 and the text encodings of digests that the stores and the repository engine use.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ozt::storage {

// Incremental SHA-256 (OpenSSL EVP).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  std::array<uint8_t, 32> Final();

 private:
  void* ctx_;
};

std::array<uint8_t, 32> Sha256Digest(std::string_view data);

// Lower-case hexadecimal.
std::string HexEncode(const uint8_t* data, size_t size);
// RFC 4648 section 4, with padding.
std::string Base64Std(std::string_view data);
// Decodes RFC 4648 section 4 text with its "=" padding; line breaks are skipped. Anything
// else fails with "illegal base64 data at input byte N".
Result<std::string> Base64StdDecode(std::string_view text);
// RFC 4648 section 5, without the trailing "=".
std::string Base64URLNoPad(std::string_view data);

}  // namespace ozt::storage
