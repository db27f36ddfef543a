// A copy of a folder that costs one hard link per file where files never change in place
// (the asset cache, git's objects): a staged folder starts from what the previous one held
// without reading it, and both stay whole on their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ozt::fs {

// Copies the entry `name` of the folder open at `srcDir` into the folder open at `dstDir`,
// under the same name: folders are made with their mode, regular files for which `linkable`
// (given the "/"-separated path below `name`, "" for `name` itself) is true are hard-linked,
// other regular files copied with their mode, links copied as links; sockets, FIFOs and
// devices are left out. Nothing is followed through a link. A hard link that cannot be made
// (a file system without them) becomes a copy. A missing entry copies nothing. Errors name
// paths below `shownAs` (the source entry).
Status LinkTreeAt(int srcDir, int dstDir, const std::string& name,
                  const std::function<bool(std::string_view relative)>& linkable,
                  const std::string& shownAs);

}  // namespace ozt::fs
