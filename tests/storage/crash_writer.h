// Shared between the crash test and its writer process: the content of generation `gen`
// of an object, so the test can tell a whole object from a torn one.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace ozt::storage::testing {

inline constexpr size_t kCrashObjectSize = 6 * 1024 * 1024;
inline constexpr int kCrashKeys = 3;

// 8 bytes of generation, then splitmix64 output seeded by it.
inline std::string crashObject(uint64_t gen) {
  std::string out(kCrashObjectSize, '\0');
  std::memcpy(out.data(), &gen, sizeof gen);
  uint64_t x = gen * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 8; i + 8 <= out.size(); i += 8) {
    x += 0x9E3779B97F4A7C15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, sizeof z);
  }
  return out;
}

}  // namespace ozt::storage::testing
