#include "content/workspace_place.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "content/target_rules.h"
#include "platform/dir_ops.h"
#include "platform/tree_link.h"

namespace ozt::content {

namespace {

constexpr const char* kStagingTag = "clone";
constexpr const char* kMetadataDir = ".ozt";

// A staging folder of a clone (it starts with the metadata folder) or an earlier workspace
// that a killed clone had swapped out.
bool holdsMetadataFolder(int dirFd) {
  struct stat st {};
  return ::fstatat(dirFd, kMetadataDir, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

std::string parentPathOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace

Result<std::unique_ptr<WorkspacePlace>> WorkspacePlace::Open(const std::string& dir, bool force) {
  std::unique_ptr<WorkspacePlace> place(new WorkspacePlace());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return Fail(Errorf("stat workspace directory: stat {}: {}", dir, std::strerror(errno)));
    }
    auto checked = fs::OpenClearable(dir, WorkspaceRule());
    if (!checked) return Fail(checked.error());
    place->target_ = std::move(*checked);
    place->mode_ = Mode::Create;
    return place;
  }
  if (!S_ISDIR(st.st_mode))
    return Fail(Errorf("read workspace directory: open {}: not a directory", dir));

  auto resolved = fs::ResolvePath(dir);
  if (!resolved) return Fail(Errorf("read workspace directory: {}", resolved.error()));
  fs::CheckedDir& target = place->target_;
  target.path = *resolved;
  target.name = std::filesystem::path(*resolved).filename().string();
  const std::string parent = parentPathOf(*resolved);
  if (int rc = fs::OpenDirNoLinks(parent, target.parent); rc != 0) {
    return Fail(Errorf("read workspace directory: open {}: {}", parent, std::strerror(rc)));
  }
  target.dir = fs::UniqueFd(::openat(target.parent.get(), target.name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (target.dir.get() < 0 || ::fstat(target.dir.get(), &target.st) != 0) {
    return Fail(Errorf("read workspace directory: open {}: {}", dir, std::strerror(errno)));
  }
  if (fs::IsEmptyDirAt(target.dir.get())) {
    place->mode_ = Mode::Fill;
    return place;
  }
  if (!force) return Fail(Errorf("workspace directory already exists: {}", dir));
  // Checked now, replaced only once the API has answered and its stream passed the check: a
  // typo in the URL or a refused stream leaves the old workspace as it was.
  auto checked = fs::OpenClearable(dir, WorkspaceRule());
  if (!checked) return Fail(checked.error());
  place->target_ = std::move(*checked);
  place->mode_ = Mode::Replace;
  return place;
}

WorkspacePlace::~WorkspacePlace() {
  if (staging_.fd.get() >= 0) fs::DiscardStagingDir(target_.parent.get(), staging_);
}

Status WorkspacePlace::Prepare(const Context& ctx) {
  const int parent = target_.parent.get();
  fs::RemoveStaleStaging(parent, target_.name, kStagingTag, kMetadataDir, holdsMetadataFolder,
                         target_.dir.get(), {}, ctx);
  if (mode_ == Mode::Fill && ::faccessat(parent, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    // Nothing to lose in an empty folder: the workspace is built in it.
    mode_ = Mode::FillInPlace;
    buildDir_ = target_.path;
    return {};
  }
  auto staging = fs::MakeStagingDir(parent, parentPathOf(target_.path), target_.name, kStagingTag,
                                    kMetadataDir);
  if (!staging) return Fail(staging.error());
  staging_ = std::move(*staging);
  buildDir_ = staging_.path;
  if (mode_ == Mode::Replace) {
    struct stat git {};
    reuses_ = ::fstatat(target_.dir.get(), ".git", &git, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(git.st_mode);
    if (reuses_) {
      // git never rewrites an object in place; everything else is copied.
      auto objects = [](std::string_view relative) { return relative.starts_with("objects/"); };
      if (auto st = fs::LinkTreeAt(target_.dir.get(), staging_.fd.get(), ".git", objects,
                                   target_.path + "/.git");
          !st) {
        return st;
      }
      // The index describes the earlier working tree, not the empty one here.
      for (const char* stale : {".git/index", ".git/index.lock"})
        ::unlinkat(staging_.fd.get(), stale, 0);
    }
  }
  if (::mkdirat(staging_.fd.get(), kMetadataDir, 0755) != 0) {
    return Fail(Errorf("mkdir {}/{}: {}", staging_.path, kMetadataDir, std::strerror(errno)));
  }
  return {};
}

Status WorkspacePlace::fill() {
  // The metadata folder goes last: a folder that holds it is a whole workspace.
  std::vector<std::string> names = fs::NamesAt(staging_.fd.get());
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::make_pair(a == kMetadataDir, a) < std::make_pair(b == kMetadataDir, b);
  });
  for (const std::string& name : names) {
    if (int rc = fs::RenameNoReplaceAt(staging_.fd.get(), name, target_.dir.get(), name); rc != 0) {
      return Fail(Errorf("move {} into {}: {}", name, target_.path, std::strerror(rc)));
    }
  }
  fs::DiscardStagingDir(target_.parent.get(), staging_);
  return {};
}

Status WorkspacePlace::Publish(const Context& ctx) {
  switch (mode_) {
    case Mode::FillInPlace:
      return {};
    case Mode::Fill:
      return fill();
    case Mode::Create:
    case Mode::Replace:
      return fs::SwapInStaged(target_, staging_, {}, ctx);
  }
  return {};
}

}  // namespace ozt::content
