/*
 * Turns a list of server paths into a complete directory that replaces the target in one last
 * step. The sorted paths and their checked relative forms are parallel lists, and one counter
 * links them to the files as the source delivers them, so delivery has to follow the sorted order.
 * Until the swap, content goes only to the staging folder, which a scope guard discards on the way
 * out.
 */
#include "content/tree_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "content/normalise.h"
#include "content/pull_record.h"
#include "content/server_path.h"
#include "platform/ascii_text.h"
#include "platform/dir_ops.h"
#include "platform/fs.h"
#include "platform/staged_swap.h"

namespace ozt::content {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kStagingTag = "pull";

// Folds case because ".GIT" names the same folder on a case-insensitive file system.
bool isGitFolder(std::string_view name) { return EqualFoldASCII(name, ".git"); }

// Why a pulled path may not be written, or empty: the target's own .git and the workspace
// metadata folder, and the names of the tool's marks anywhere, which content must not plant.
std::string refusedName(const std::string& relative) {
  size_t i = 0;
  bool first = true;
  while (i <= relative.size()) {
    size_t j = relative.find('/', i);
    if (j == std::string::npos) j = relative.size();
    std::string_view element = std::string_view(relative).substr(i, j - i);
    // The first two tests look at the top element only, while the mark names are refused at every
    // depth.
    if (first && isGitFolder(element)) return "inside .git";
    if (first && EqualFoldASCII(element, ".ozt")) return "inside .ozt";
    if (fs::IsToolMarkName(element))
      return "ozt keeps the name " + std::string(element) + " for its own marks";
    first = false;
    i = j + 1;
  }
  return {};
}

// Empties the target around its .git, or removes it when it has none.
Status removeTarget(fs::CheckedDir& target) {
  if (!target.exists()) return {};
  if (auto st = fs::EmptyDirectoryAt(target.dir.get(), {".git"}, target.path); !st) return st;
  struct stat git {};
  // A .git that is still there means the directory has to stay, so emptying it was all there was
  // to do.
  if (::fstatat(target.dir.get(), ".git", &git, AT_SYMLINK_NOFOLLOW) == 0) return {};
  struct stat named {};
  // The name is looked up again and its device and inode compared with the checked target, so a
  // different folder that has since taken the name is left alone. That case, and a name already
  // gone, count as success.
  if (::fstatat(target.parent.get(), target.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == target.st.st_dev && named.st_ino == target.st.st_ino &&
      ::unlinkat(target.parent.get(), target.name.c_str(), AT_REMOVEDIR) != 0) {
    return Fail(Errorf("remove {}: {}", target.path, std::strerror(errno)));
  }
  return {};
}

}  // namespace

Result<size_t> WriteTree(Context& ctx, PullSource& source, const std::string& ref,
                         std::vector<std::string> paths, fs::CheckedDir& target,
                         const TreeWriteOptions& options) {
  const std::string& prefix = options.errorPrefix;
  // Sorting comes before the relative forms are built, so that paths[k] and relatives[k] name the
  // same file.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> relatives;
  relatives.reserve(paths.size());
  for (const auto& path : paths) {
    auto relative = CheckServerPath(path);
    if (!relative) return Fail(Errorf("{}: {}", prefix, relative.error()));
    if (std::string why = refusedName(*relative); !why.empty()) {
      return Fail(Errorf("{}: refusing path {}: {}", prefix, Quote(path), why));
    }
    relatives.push_back(std::move(*relative));
  }
  auto clearFailed = [&](const Error& cause) {
    return Fail(Errorf("{}: clear target {}: {}", prefix, target.path, cause));
  };

  // Runs ahead of the exit for an empty list, so leftovers are cleared even when there is nothing
  // to write.
  fs::RemoveStaleStaging(target.parent.get(), target.name, kStagingTag, kPullRecordName,
                         HoldsPullRecord, target.dir.get(), {".git"}, ctx);
  if (paths.empty()) {
    if (auto st = removeTarget(target); !st) return clearFailed(st.error());
    return size_t{0};
  }

  const std::string parentPath = stdfs::path(target.path).parent_path().string();
  auto staging = fs::MakeStagingDir(target.parent.get(), parentPath, target.name, kStagingTag,
                                    kPullRecordName);
  if (!staging) return Fail(Errorf("{}: mkdir for {}: {}", prefix, paths.front(), staging.error()));
  // Removes the staging folder on every failure; the previous target stays as it was.
  struct Cleanup {
    int parent;
    fs::StagingDir& dir;
    // This also runs after a successful swap, so the call must cope with a folder that has already
    // been through SwapInStaged.
    ~Cleanup() { fs::DiscardStagingDir(parent, dir); }
  } cleanup{target.parent.get(), *staging};
  // Written through a path pinned to the staging folder, which nobody can redirect.
  const stdfs::path root = fs::PinnedPath(staging->fd.get(), staging->path);
  if (auto st = fs::WriteFile(root / kPullRecordName, NewPullRecord(ref)); !st) {
    return Fail(Errorf("{}: write {}: {}", prefix, kPullRecordName, st.error()));
  }

  // Counts the files written and is also the index of the next one.
  size_t i = 0;
  bool refused = false;  // the failure came from here, already worded
  auto written = source.readFiles(ctx, ref, paths, [&](const std::string& path, Result<std::string> bytes) -> Status {
    // Raised on entry and lowered only once the file is written, so it stays true exactly when
    // this callback returned an error.
    refused = true;
    if (!bytes) return Fail(Errorf("{}: read {}: {}", prefix, path, bytes.error()));
    std::string normalised = NormaliseContentFile(*bytes);
    stdfs::path place = root / relatives[i];
    if (auto st = fs::MkdirAll(place.parent_path()); !st) {
      return Fail(Errorf("{}: mkdir for {}: {}", prefix, path, st.error()));
    }
    if (auto st = fs::WriteFile(place, normalised); !st) {
      return Fail(Errorf("{}: write {}: {}", prefix, path, st.error()));
    }
    ++i;
    refused = false;
    if (options.progress) options.progress(i, paths.size());
    return {};
  });
  if (!written) {
    // With three paths and a stop after two, i is 2 and paths[2] is named below. Once all are
    // written there is no next path to name, so the error goes out as it came.
    if (refused || i >= paths.size()) return Fail(written.error());
    // A stop between files (cancellation) names the file it did not read.
    return Fail(Errorf("{}: read {}: {}", prefix, paths[i], written.error()));
  }

  if (auto st = fs::SwapInStaged(target, *staging, {".git"}, ctx); !st) return clearFailed(st.error());
  return paths.size();
}

}  // namespace ozt::content
