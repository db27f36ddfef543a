// Builds a local DAM folder tree in a temporary content root.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"

namespace ozt::testing {

class DamTree {
 public:
  DamTree() : dir_(*fs::TempDir::Create("ozt-dam-")) {}

  const fs::stdfs::path& root() const { return dir_.path(); }

  // ASSERT_TRUE leaves only this function when the write fails; the test is marked as failed but
  // its caller carries on.
  void write(const std::string& relative, const std::string& text) {
    ASSERT_TRUE(fs::WriteFile(root() / relative, text));
  }

  // An asset directory under dam/folders/<folder> with its three records.
  void asset(const std::string& folder, const std::string& id, const std::string& altText,
             const std::string& governance) {
    std::string base = "dam/folders/" + folder + "/";
    write(base + "asset.json", R"({"$type":"dam.asset","schemaVersion":1,"assetId":")" + id +
                                   R"(","createdAt":"2024-01-01T00:00:00Z"})");
    write(base + "editorial.json", R"({"title":"t","altText":)" + altText + "}");
    write(base + "governance.json", governance);
  }

  // The file name and the id are separate, so a record can sit under a name that differs from its
  // versionId. An id of r1 yields the checksum sha256:r1 and the key dam/blobs/r1.webp. extra is
  // pasted in as raw JSON members without outer braces, and passing it replaces the default 64 by
  // 36 dimensions.
  void version(
      const std::string& folder, const std::string& file, const std::string& id,
      const std::string& extra = R"("technical":{"dimensions":{"width":64,"height":36}})") {
    write("dam/folders/" + folder + "/versions/" + file,
          R"({"versionId":")" + id + R"(","blob":{"sha256":"sha256:)" + id +
              R"(","key":"dam/blobs/)" + id + R"(.webp","byteSize":10,"mime":"image/webp",)" +
              R"("originalFilename":"hero.webp"},)" + extra + "}");
  }

 private:
  fs::TempDir dir_;
};

}  // namespace ozt::testing
