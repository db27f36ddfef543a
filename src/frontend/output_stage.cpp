/*
 * Stages a build in a temporary folder and then turns it into the output. Open checks the output
 * folder, chooses between staging beside it and staging inside it, and marks the staging folder.
 * The caller fills Dir(), manifest.json included, before calling Publish, which ends in one
 * exchange or, in place, in entry-by-entry moves. The descriptors in output_ and staging_ carry
 * the work from step to step, and inPlace_, settled in Open, tells Publish and the destructor
 * which folder holds the staging folder.
 */
#include "frontend/output_stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "frontend/output_mark.h"
#include "platform/dir_ops.h"

namespace ozt::frontend {

namespace {

constexpr const char* kAssetCache = ".corvane-dam";
constexpr const char* kManifest = "manifest.json";
constexpr const char* kStagingTag = "build";
// What moves from the previous output into the new one.
const std::vector<std::string> kCarried = {kAssetCache, ".git"};
// The staging folder inside the output is named as if beside a folder of this name.
constexpr const char* kInsideStagingOf = "ozt-compiled";

Error sysError(std::string_view op, const std::string& path, int err) {
  return NewError(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Replaces the file `name` of the folder open at `dirFd` in one step (temporary file, then
// rename), mode 0644.
Status writeFileAt(int dirFd, const std::string& name, std::string_view text,
                   const std::string& shown) {
  std::string temporary = name + ".tmp-" + std::to_string(::getpid());
  // O_NOFOLLOW makes the open fail if a symbolic link sits at the temporary name, and O_TRUNC
  // empties a leftover file of that name. The umask can narrow the 0644 given here, so the mode is
  // set again before the rename.
  fs::UniqueFd fd(::openat(dirFd, temporary.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Fail(sysError("write", shown, errno));
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The cleanup call may overwrite errno, so the cause is saved first.
      int err = errno;
      ::unlinkat(dirFd, temporary.c_str(), 0);
      return Fail(sysError("write", shown, err));
    }
    // A write may take fewer bytes than asked: if 60 of 100 are written, the next round starts at
    // the remaining 40.
    text.remove_prefix(static_cast<size_t>(n));
  }
  ::fchmod(fd.get(), 0644);
  if (::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirFd, temporary.c_str(), 0);
    return Fail(sysError("write", shown, err));
  }
  return {};
}

}  // namespace

fs::ClearRule buildOutputRule(const std::string& contentDir, const std::string& siteDir) {
  fs::ClearRule rule;
  rule.what = "build output";
  rule.recognised = holdsBuildOutput;
  rule.markers = fmt::format(
      "no {} mark naming its manifest.json; an output of an older ozt without a whole "
      "manifest.json (an interrupted build) has none: remove it yourself once",
      kOutputMarkName);
  // The site is protected as a folder and not as a tree, so an output below it stays possible; the
  // content directory is barred for everything inside it too.
  rule.protectedDirs = {{"site directory", siteDir}};
  rule.protectedTrees = {{"content directory", contentDir}};
  rule.remedy = "give --out an empty or new folder, or the folder of an earlier build";
  return rule;
}

Result<std::unique_ptr<OutputStage>> OutputStage::Open(const Context& ctx,
                                                       const std::string& outputDir,
                                                       const std::string& contentDir,
                                                       const std::string& siteDir) {
  auto checked = fs::OpenClearable(outputDir, buildOutputRule(contentDir, siteDir));
  if (!checked) return Fail(checked.error());
  std::unique_ptr<OutputStage> stage(new OutputStage());
  stage->output_ = std::move(*checked);
  const fs::CheckedDir& out = stage->output_;
  const int parent = out.parent.get();
  // Staging beside the output needs write and search rights on the parent, tested with the
  // effective ids that the later calls run under. A missing output has no inside to stage in, so
  // it takes the other branch whatever the parent allows.
  stage->inPlace_ = out.exists() && (fs::IsMountRoot(out.dir.get()) ||
                                     ::faccessat(parent, ".", W_OK | X_OK, AT_EACCESS) != 0);

  // Both branches below assign a real result, so this placeholder error does not reach the caller.
  Result<fs::StagingDir> staging = Fail(NewError("unset"));
  if (stage->inPlace_) {
    // Nothing is carried into a staging folder in this mode, so there is no folder or list of
    // entries to give back.
    fs::RemoveStaleStaging(out.dir.get(), kInsideStagingOf, kStagingTag, kOutputMarkName,
                           holdsOutputMark, -1, {}, ctx);
    staging =
        fs::MakeStagingDir(out.dir.get(), out.path, kInsideStagingOf, kStagingTag, kOutputMarkName);
  } else {
    // Runs before the new staging folder is made, so that one is not among the leftovers. The
    // output's descriptor and kCarried let a cache or .git stranded by a killed build return.
    fs::RemoveStaleStaging(parent, out.name, kStagingTag, kOutputMarkName, holdsOutputMark,
                           out.dir.get(), kCarried, ctx);
    staging = fs::MakeStagingDir(parent, std::filesystem::path(out.path).parent_path().string(),
                                 out.name, kStagingTag, kOutputMarkName);
  }
  if (!staging) {
    return Fail(Errorf("create compiled content dir {}: {}", outputDir, staging.error()));
  }
  // From here on a failing return destroys stage, and its destructor discards the staging folder.
  stage->staging_ = std::move(*staging);
  const int into = stage->staging_.fd.get();
  // The staging folder is marked from the start, so a leftover is known for what it is.
  if (auto st = writeFileAt(into, kOutputMarkName, outputMarkText({}), stage->staging_.path); !st) {
    return Fail(Errorf("create compiled content dir {}: {}", outputDir, st.error()));
  }
  stage->dir_ = fs::PinnedPath(into, stage->staging_.path);
  stage->cacheDir_ = out.exists() ? fs::PinnedPath(out.dir.get(), out.path) : stage->dir_;
  return stage;
}

OutputStage::~OutputStage() {
  if (staging_.fd.get() < 0) return;
  // The descriptor must be that of the folder holding the staging folder: the output itself in
  // place, its parent otherwise.
  fs::DiscardStagingDir(inPlace_ ? output_.dir.get() : output_.parent.get(), staging_);
}

Status OutputStage::Publish(const Context& ctx, const std::string& buildDigest) {
  if (inPlace_) return publishInPlace(buildDigest);
  // The digest goes into the mark before the swap, so the folder is already recognisable when it
  // becomes the output.
  if (auto st = writeFileAt(staging_.fd.get(), kOutputMarkName, outputMarkText({buildDigest}),
                            staging_.path);
      !st) {
    return st;
  }
  return fs::SwapInStaged(output_, staging_, kCarried, ctx);
}

Status OutputStage::publishInPlace(const std::string& buildDigest) {
  const int out = output_.dir.get();
  const int staged = staging_.fd.get();
  const std::string& shown = output_.path;
  // While entries move, the mark names both manifests, so the folder stays recognised
  // whichever manifest a kill leaves in it.
  std::vector<std::string> digests = {buildDigest};
  if (std::string previous = verifiedManifestDigest(out); !previous.empty()) {
    digests.push_back(previous);
  }
  if (auto st =
          writeFileAt(out, kOutputMarkName, outputMarkText(digests), shown + "/" + kOutputMarkName);
      !st) {
    return st;
  }

  std::vector<std::string> names = fs::NamesAt(staged);
  std::erase_if(names, [](const std::string& n) { return n == kOutputMarkName || n == kManifest; });
  std::set<std::string> kept = {kOutputMarkName, kManifest, kAssetCache, ".git", staging_.name};
  for (const std::string& name : names) {
    // An exchanged old entry lands in the staging folder and goes away with it. With a and b in
    // the output and a and c staged, a is exchanged, c is moved, and b is left for the last loop.
    int rc = fs::ExistsAt(out, name) ? fs::ExchangeAt(staged, name, out, name)
                                     : fs::RenameNoReplaceAt(staged, name, out, name);
    if (rc != 0) return Fail(sysError("move into place", shown + "/" + name, rc));
    kept.insert(name);
  }
  if (::renameat(staged, kManifest, out, kManifest) != 0) {
    return Fail(sysError("move into place", shown + "/" + kManifest, errno));
  }
  // The previous digest may be dropped only now that the new manifest is in place.
  if (auto st = writeFileAt(out, kOutputMarkName, outputMarkText({buildDigest}),
                            shown + "/" + kOutputMarkName);
      !st) {
    return st;
  }
  // What the previous build had and this one has not.
  for (const std::string& name : fs::NamesAt(out)) {
    if (kept.count(name)) continue;
    if (auto st = fs::RemoveEntryAt(out, name, shown + "/" + name); !st) return st;
  }
  fs::DiscardStagingDir(out, staging_);
  return {};
}

}  // namespace ozt::frontend
