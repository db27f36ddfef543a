// A writer process killed with SIGKILL in the middle of PutObject must never leave a torn
// object behind: every key reads as some whole generation or not at all.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "crash_writer.h"
#include "platform/fs.h"
#include "storage/errors.h"
#include "storage/fs_store.h"

extern char** environ;

namespace ozt::storage {
namespace {

pid_t startWriter(const std::string& root, uint64_t firstGen) {
  std::string gen = std::to_string(firstGen);
  std::string program = OZT_STORAGE_CRASH_WRITER;
  char* argv[] = {program.data(), const_cast<char*>(root.c_str()), gen.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  return rc == 0 ? pid : -1;
}

TEST(FSStoreCrash, KilledWriterLeavesWholeObjectsOnly) {
  auto dir = fs::TempDir::Create("ozt-crash-");
  ASSERT_TRUE(dir);
  std::string root = (dir->path() / "store").string();
  auto store = NewFSStore(root);
  Context ctx = Context::Background();

  int leftovers = 0;
  for (int round = 0; round < 16; ++round) {
    pid_t pid = startWriter(root, static_cast<uint64_t>(round) * 1000);
    ASSERT_GT(pid, 0);
    if (round == 0) {
      // Let the first writer finish at least one object, however slow the machine is, so
      // there is something whole to check afterwards.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!*store->Exists(ctx, "objects/k0.bin") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // Kill at varying points of the write cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + (round * 37) % 120));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited on its own with " << WEXITSTATUS(status);

    int present = 0;
    for (int k = 0; k < testing::kCrashKeys; ++k) {
      std::string key = "objects/k" + std::to_string(k) + ".bin";
      auto data = store->Get(ctx, key);
      if (!data) {
        ASSERT_TRUE(Is(data.error(), errors::ErrNotFound())) << data.error().text();
        continue;
      }
      ++present;
      ASSERT_EQ(data->size(), testing::kCrashObjectSize) << key << " is torn";
      uint64_t gen = 0;
      std::memcpy(&gen, data->data(), sizeof gen);
      EXPECT_EQ(gen % testing::kCrashKeys, static_cast<uint64_t>(k));
      ASSERT_TRUE(*data == testing::crashObject(gen)) << key << " holds mixed content";
    }
    // The listing shows the same whole objects and never a temporary file.
    auto list = store->ListObjects(ctx, {});
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(static_cast<int>(list->Objects.size()), present);
    for (const auto& o : list->Objects) EXPECT_EQ(o.Size, static_cast<int64_t>(testing::kCrashObjectSize));
    if (std::filesystem::exists(root + "/objects")) {
      for (auto& e : std::filesystem::directory_iterator(root + "/objects")) {
        if (e.path().filename().string().starts_with(".tmp-")) ++leftovers;
      }
    }
  }
  // The writer did get objects written between kills.
  auto list = store->ListObjects(ctx, {});
  ASSERT_TRUE(list);
  EXPECT_GT(list->Objects.size(), 0u);
  RecordProperty("temporary_files_left_by_kills", leftovers);
}

}  // namespace
}  // namespace ozt::storage
