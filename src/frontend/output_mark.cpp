/*
 * Writes and recognises the mark that tells a build's output folder from other folders. The mark's
 * text is parsed strictly into digests, and the folder's manifest is trusted only once its
 * recomputed digest equals the one it states; the full check then requires the two to agree.
 * Folders are reached through an open descriptor, so all lookups in one check concern the same
 * directory even if its path is renamed meanwhile.
 */
#include "frontend/output_mark.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "contentbuild/build.h"
#include "platform/safe_dir.h"

namespace ozt::frontend {

namespace {

constexpr std::string_view kHeader =
    "This folder is written by ozt build, which replaces it on every build.\n";
constexpr std::string_view kOlderMark =
    "This folder is written by ozt build, which empties it on every build.\n";
constexpr std::string_view kBuildLine = "build ";
constexpr size_t kMarkLimit = 64 << 10;
// A manifest lists every page; a site of a million pages stays well below this.
constexpr size_t kManifestLimit = size_t{1} << 30;

bool isDigest(std::string_view s) {
  // The prefix is 7 characters and the hash 64, so a digest is exactly 71 long; uppercase hex is
  // refused.
  if (!s.starts_with("sha256:") || s.size() != 7 + 64) return false;
  return std::all_of(s.begin() + 7, s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The digests a mark of this version names; nothing when the text is no such mark.
std::optional<std::vector<std::string>> markDigests(std::string_view text) {
  // A header with no build lines gives an empty list, which is a valid mark and differs from
  // nullopt.
  if (!text.starts_with(kHeader)) return std::nullopt;
  text.remove_prefix(kHeader.size());
  std::vector<std::string> digests;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Each line must end in a newline, so a mark cut off midway is refused.
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (!line.starts_with(kBuildLine) || !isDigest(line.substr(kBuildLine.size())))
      return std::nullopt;
    digests.emplace_back(line.substr(kBuildLine.size()));
  }
  return digests;
}

}  // namespace

std::string outputMarkText(const std::vector<std::string>& buildDigests) {
  std::string text(kHeader);
  for (const std::string& digest : buildDigests) text += std::string(kBuildLine) + digest + "\n";
  return text;
}

std::string verifiedManifestDigest(int dirFd) {
  auto text = fs::ReadSmallFileAt(dirFd, "manifest.json", kManifestLimit);
  if (!text) return {};
  auto manifest = contentbuild::decodeManifest(*text);
  if (!manifest || !isDigest(manifest->BuildDigest)) return {};
  auto digest = contentbuild::manifestDigest(*manifest);
  // A manifest edited after the build no longer matches its stated digest and gives the same empty
  // answer as a missing one.
  if (!digest || *digest != manifest->BuildDigest) return {};
  return manifest->BuildDigest;
}

bool holdsBuildOutput(int dirFd) {
  auto mark = fs::ReadSmallFileAt(dirFd, kOutputMarkName, kMarkLimit);
  if (!mark) return false;
  auto digests = markDigests(*mark);
  if (!digests && *mark != kOlderMark) return false;
  std::string manifest = verifiedManifestDigest(dirFd);
  if (!digests) return !manifest.empty();
  if (manifest.empty()) {
    struct stat st {};
    // An empty digest may mean an absent or an invalid manifest, and only absence is accepted.
    // Links are not followed, so a dangling link named manifest.json counts as present.
    return ::fstatat(dirFd, "manifest.json", &st, AT_SYMLINK_NOFOLLOW) != 0;
  }
  // Any named digest will do, because during a move in place the folder may still hold the
  // previous manifest.
  return std::find(digests->begin(), digests->end(), manifest) != digests->end();
}

// Leaves manifest.json out of account, so this is a weaker test than holdsBuildOutput.
bool holdsOutputMark(int dirFd) {
  auto mark = fs::ReadSmallFileAt(dirFd, kOutputMarkName, kMarkLimit);
  return mark && (markDigests(*mark) || *mark == kOlderMark);
}

}  // namespace ozt::frontend
