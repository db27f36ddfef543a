// Replacing a folder so that an interrupted command never loses it: the new contents are
// written into a staging folder beside the target (".NAME.TAG-XXXXXX", owner only), which then
// takes the target's place in one exchange (ExchangeAt); the previous folder, now under the
// staging name, is removed through the descriptor that was checked. A kill at any moment
// leaves the previous folder or the new one in place, and at most a staging folder beside
// it, which the next run of the command removes (RemoveStaleStaging).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/safe_dir.h"

namespace ozt::fs {

struct StagingDir {
  std::string name;  // its entry in the target's parent
  std::string path;  // absolute
  UniqueFd fd;
  // Set when a carried entry could not be put back: the folder is then never discarded.
  bool holdsCarried = false;
};

// A new, empty folder named ".TARGETNAME.TAG-" and six letters or digits in the folder open
// at `parentFd` (whose path is `parentPath`), mode 0700 until it is swapped in.
Result<StagingDir> MakeStagingDir(int parentFd, const std::string& parentPath,
                                  const std::string& targetName, std::string_view tag);

// Removes a staging folder with everything in it (on failure or cancellation); errors are
// dropped, a leftover is the next run's to remove.
void DiscardStagingDir(int parentFd, StagingDir& staging);

// Puts `staged` in the place of the checked target. Entries named in `carry` (".git") move
// from the previous folder into the new one first. A missing target is simply created (never
// replacing what appeared meanwhile). The new folder gets the previous one's permissions (0755
// for a new target). Should the target's entry no longer be the folder that was checked when
// the exchange happens, it is exchanged back, the carried entries go back, and nothing is
// replaced. The previous folder is then removed; when that fails the error says where it was
// left, and the new folder is in place all the same.
Status SwapInStaged(CheckedDir& target, StagingDir& staged, const std::vector<std::string>& carry);

// Removes what a killed run left beside the target: entries of `parentFd` named as
// MakeStagingDir names them for `tag`, that are real folders of this user and either empty or
// `recognised` (they hold the command's own mark). An entry of `carry` found in one goes back
// into the target (open at `targetFd`, -1 when missing) when the target has none (it was on
// its way into the new folder); when it cannot, that leftover is kept as it is.
void RemoveStaleStaging(int parentFd, const std::string& targetName, std::string_view tag,
                        const std::function<bool(int dirFd)>& recognised, int targetFd,
                        const std::vector<std::string>& carry);

// Whether `entry` is a name MakeStagingDir gives for the target and tag.
bool IsStagingName(std::string_view entry, std::string_view targetName, std::string_view tag);

}  // namespace ozt::fs
