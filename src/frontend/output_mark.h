// The mark `ozt build` leaves in its output (".ozt-compiled"): the line below, then one line
// "build sha256:..." per compiled manifest the folder may hold (the new one, and while a
// build is moved into a folder in place, the previous one too). A folder is taken for a
// build output only with its full mark: a mark that names the build digest of the folder's
// manifest.json, which must itself be a whole compiled manifest (its digest checks out).
// Pulled content may not carry the mark's name, so only a build makes one.
//
// Outputs of older versions hold a mark of one fixed line: with a whole compiled
// manifest.json beside it they are still recognised; without (an interrupted older build),
// they are not, and the refusal says to remove the folder once.
#pragma once

#include <string>
#include <vector>

namespace ozt::frontend {

inline constexpr const char* kOutputMarkName = ".ozt-compiled";

// The mark's text naming these build digests (none: a staging folder's mark).
std::string outputMarkText(const std::vector<std::string>& buildDigests);

// Whether the folder open at `dirFd` holds the full mark of a build output (see above), or a
// mark of this version with no manifest.json yet (a folder a build was moving into).
bool holdsBuildOutput(int dirFd);

// Whether the folder open at `dirFd` holds a mark of any version (a leftover staging folder
// or a previous output that a killed build had swapped out).
bool holdsOutputMark(int dirFd);

// The build digest of the whole compiled manifest.json in the folder open at `dirFd`, or
// empty.
std::string verifiedManifestDigest(int dirFd);

}  // namespace ozt::frontend
