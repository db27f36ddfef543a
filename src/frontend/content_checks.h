// Checks of a content tree that `ozt build` and `ozt doctor` share and that write nothing:
// the warnings a build gives before it touches its output, and, for the doctor, the content
// build itself run dry, so the doctor fails on what the build would fail on.
#pragma once

#include <string>
#include <vector>

#include "contentbuild/build.h"
#include "manifest/config.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ozt::frontend {

// The warnings a content build gives, found without building, one line each and in the
// build's order: every JSON file under pages/ that is not a page, then every page link whose
// page is not in the tree. A tree that cannot be listed gives none: the build reports that.
std::vector<std::string> contentWarnings(Context& ctx, const std::string& contentDir);

// The content build of `ozt build` with everything it would write thrown away: payloads are
// compiled, DAM references resolved (stored files hashed and checked against their records),
// images planned but not made, block props validated. Nothing is written, the output folder
// and its caches included. Fails with the error the build would give.
Result<contentbuild::BuildOutput> dryContentBuild(Context& ctx,
                                                  const manifest::KeelstoneConfig& manifest,
                                                  const std::string& contentDir);

}  // namespace ozt::frontend
