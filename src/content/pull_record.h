// The record a pull leaves in the folder it wrote (".ozt-pull"): how a later `pull --force`
// knows the folder is an earlier pull, and how a folder left by a killed pull is told from
// anything else. Pulled content may not hold a file of that name (nor the tool's other
// marks), so only a pull can make one.
#pragma once

#include <string>

namespace ozt::content {

inline constexpr const char* kPullRecordName = ".ozt-pull";

// The record's text for a pull of `ref`: {"writtenBy":"ozt content pull","pullId":"<32 hex>",
// "ref":"..."} and a newline, with a fresh random id.
std::string NewPullRecord(const std::string& ref);

// Whether the folder open at `dirFd` holds a whole pull record: a regular file (not a link)
// of at most 64 KiB whose JSON object has "writtenBy" "ozt content pull" and a "pullId" of 32
// lower-case hexadecimal digits.
bool HoldsPullRecord(int dirFd);

}  // namespace ozt::content
