// Overwrites kCrashKeys objects with ever newer generations until killed:
//   ozt_storage_crash_writer ROOT FIRST_GENERATION
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crash_writer.h"
#include "storage/fs_store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ROOT FIRST_GENERATION\n", argv[0]);
    return 2;
  }
  auto store = ozt::storage::NewFSStore(argv[1]);
  ozt::Context ctx = ozt::Context::Background();
  // The loop has no end condition; it stops only on a failed Put or a signal. Keys rotate with the
  // generation: 1000 % 3 is 1, so generation 1000 goes to objects/k1.bin.
  for (uint64_t gen = std::strtoull(argv[2], nullptr, 10);; ++gen) {
    std::string key = "objects/k" + std::to_string(gen % ozt::storage::testing::kCrashKeys) + ".bin";
    auto status = store->Put(ctx, key, ozt::storage::testing::crashObject(gen));
    if (!status) {
      std::fprintf(stderr, "%s\n", status.error().text().c_str());
      // A normal exit makes the test's WIFSIGNALED check fail.
      return 1;
    }
  }
}
