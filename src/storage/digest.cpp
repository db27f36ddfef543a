/*
 * Hashes bytes with SHA-256 through OpenSSL and turns binary data into hexadecimal or Base64 text
 * and back. Data in pieces goes through the Sha256 object, data already in memory through
 * Sha256Digest; both use one algorithm handle kept for the life of the process. The two Base64
 * encoders share a single routine and differ in alphabet and padding, while decoding is written
 * separately and reports the position of the first bad byte.
 */
#include "storage/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace ozt::storage {

namespace {

// The algorithm fetched once: naming it on every call makes OpenSSL look it up each time,
// which costs more than hashing a small payload.
const EVP_MD* sha256() {
  // A static local is initialised once even when threads race to it. The fetched handle is kept
  // and not freed, and EVP_sha256 steps in if the fetch fails.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256(), nullptr) != 1) {
    std::abort();  // only on allocation failure inside OpenSSL
  }
}

// The object owns its context, which is why copying is deleted: two copies would free it twice.
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

// Ends the computation. The context is not initialised again, so an object yields one digest and
// takes no Update afterwards.
std::array<uint8_t, 32> Sha256::Final() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

std::array<uint8_t, 32> Sha256Digest(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, sha256(), nullptr);
  return out;
}

// The high half of each byte comes first: 0xAF becomes "af". A 32-byte digest gives 64 characters.
std::string HexEncode(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

namespace {

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" is 0x4D616E, which
// gives 19, 22, 5, 46 and so "TWFu".
std::string base64(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  // Without the cast a signed char above 0x7F would be sign-extended and spill into the
  // neighbouring bits of v.
  auto byte = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One byte fills two characters, the second with four zero bits at its end: "M" becomes "TQ==",
  // or "TQ" unpadded.
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string Base64Std(std::string_view data) {
  return base64(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

Result<std::string> Base64StdDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto illegal = [](size_t at) { return Fail(Errorf("illegal base64 data at input byte {}", at)); };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int quad[4];
  size_t have = 0, padding = 0, lastStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // After the first "=" only another "=" may complete the group: "TQ=A" fails at byte 3.
    if (padding > 0 && c != '=') return illegal(i);
    // Remembers where the group began, for the error when the text ends inside it: "TWFuTQ"
    // reports byte 4.
    if (have == 0) lastStart = i;
    if (c == '=') {
      // Padding can stand only third or fourth in a group, as one character carries too few bits
      // for a byte.
      if (have < 2) return illegal(i);
      ++padding;
      quad[have++] = 0;
    } else {
      int v = value(c);
      if (v < 0) return illegal(i);
      quad[have++] = v;
    }
    if (have == 4) {
      uint32_t n = (uint32_t(quad[0]) << 18) | (uint32_t(quad[1]) << 12) | (uint32_t(quad[2]) << 6) | uint32_t(quad[3]);
      out.push_back(static_cast<char>(n >> 16));
      // Each "=" removes one output byte: "TWE=" yields "M" and "a" but no third.
      if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
      if (padding < 1) out.push_back(static_cast<char>(n & 0xff));
      have = 0;
      if (padding > 0) {
        // Only line breaks may follow the padding.
        for (size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') return illegal(j);
        }
        return out;
      }
    }
  }
  if (have != 0) return illegal(lastStart);
  return out;
}

// A 32-byte digest gives 43 characters: ten full groups, then three for the last two bytes.
std::string Base64URLNoPad(std::string_view data) {
  return base64(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

}  // namespace ozt::storage
