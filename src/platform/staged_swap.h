// Replacing a folder so that an interrupted command never loses it: the new contents are
// written into a staging folder beside the target (".NAME.TAG-XXXXXX", owner only), which then
// takes the target's place in one exchange (ExchangeAt); the previous folder, now under the
// staging name, is removed through the descriptor that was checked. A kill at any moment
// leaves the previous folder or the new one in place, and at most a staging folder beside
// it, which the next run of the command removes (RemoveStaleStaging).
//
// Removing a big folder takes long: each unlink of a file already on disk waits for it, and
// 100,000 files took 17 s here. So a removal stops at an interrupt and leaves the rest for
// the next run. The command's mark (`mark`: the entry its `recognised` test reads) goes
// last, so whatever is left is still known as the command's own.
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
  std::string mark;  // the entry that makes a leftover known; removed last
  // Set when a carried entry could not be put back: the folder is then never discarded.
  bool holdsCarried = false;
};

// A new, empty folder named ".TARGETNAME.TAG-" and six letters or digits in the folder open
// at `parentFd` (whose path is `parentPath`), mode 0700 until it is swapped in. `mark` names
// the entry of the command's mark (see above).
Result<StagingDir> MakeStagingDir(int parentFd, const std::string& parentPath,
                                  const std::string& targetName, std::string_view tag,
                                  std::string_view mark);

// Removes a staging folder with everything in it (on failure or cancellation); errors are
// dropped, a leftover is the next run's to remove. Once the process was interrupted it takes
// at most half a second, then leaves the rest.
void DiscardStagingDir(int parentFd, StagingDir& staging);

// Puts `staged` in the place of the checked target. Entries named in `carry` (".git") move
// from the previous folder into the new one first. A missing target is simply created (never
// replacing what appeared meanwhile). The new folder gets the previous one's permissions (0755
// for a new target). Should the target's entry no longer be the folder that was checked when
// the exchange happens, it is exchanged back, the carried entries go back, and nothing is
// replaced. The previous folder is then removed; when that fails the error says where it was
// left, and the new folder is in place all the same. When `ctx` ends during the removal, the
// rest of the previous folder is left under the staging name, mark last, and that is no error:
// the new folder is in place.
Status SwapInStaged(CheckedDir& target, StagingDir& staged, const std::vector<std::string>& carry,
                    const Context& ctx);

// Removes what a killed run left beside the target: entries of `parentFd` named as
// MakeStagingDir names them for `tag`, that are real folders of this user and either empty or
// `recognised` (they hold the command's own mark, the entry `mark`). An entry of `carry` found
// in one goes back into the target (open at `targetFd`, -1 when missing) when the target has
// none (it was on its way into the new folder); when it cannot, that leftover is kept as it
// is. Stops when `ctx` ends, leaving the rest, mark last.
void RemoveStaleStaging(int parentFd, const std::string& targetName, std::string_view tag,
                        std::string_view mark, const std::function<bool(int dirFd)>& recognised,
                        int targetFd, const std::vector<std::string>& carry, const Context& ctx);

// Whether `entry` is a name MakeStagingDir gives for the target and tag.
bool IsStagingName(std::string_view entry, std::string_view targetName, std::string_view tag);

}  // namespace ozt::fs
