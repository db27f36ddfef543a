/*
 * Builds a folder under a staging name beside its target and puts it in place by renaming.
 * MakeStagingDir creates it; SwapInStaged moves the carried entries into it, exchanges the two
 * names and then removes the previous folder, which now has the staging name. DiscardStagingDir
 * drops a staging folder that was not swapped in, and RemoveStaleStaging clears those that earlier
 * runs left. Both removals, like that of the previous folder, go through removeMarkLast, so an
 * interrupted one can still be recognised later.
 */
#include "platform/staged_swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

#include "platform/dir_ops.h"

namespace ozt::fs {

namespace {

constexpr size_t kSuffixLength = 6;

std::string randomSuffix() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  // The - 1 leaves out the terminating null, so the suffix holds only letters and digits, the form
  // IsStagingName accepts.
  for (size_t i = 0; i < kSuffixLength; ++i) out.push_back(kChars[rng() % (sizeof kChars - 1)]);
  return out;
}

// Target "out" with tag "new" gives ".out.new-", to which MakeStagingDir adds six characters, as
// in ".out.new-a1B2c3".
std::string stagingPrefix(std::string_view targetName, std::string_view tag) {
  return fmt::format(".{}.{}-", targetName, tag);
}

Error sysError(std::string_view op, const std::string& path, int err) {
  return NewError(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Empties the folder, its mark last, and removes it when it is still the entry `dir.name` of
// `parentFd`. Stopped by `stop`, whatever is left keeps the mark.
Status removeMarkLast(int parentFd, StagingDir& dir, const Context& stop) {
  std::vector<std::string> mark;
  if (!dir.mark.empty()) mark.push_back(dir.mark);
  if (auto st = EmptyDirectoryAt(dir.fd.get(), mark, dir.path, &stop); !st) return st;
  // The first pass left the mark alone; this one takes no context, so it is not stopped between
  // the mark and the folder's removal.
  if (auto st = EmptyDirectoryAt(dir.fd.get(), {}, dir.path); !st) return st;
  // Only the folder this run made or swapped out, should its name have been taken meanwhile.
  struct stat held {};
  struct stat named {};
  if (::fstat(dir.fd.get(), &held) == 0 &&
      ::fstatat(parentFd, dir.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    ::unlinkat(parentFd, dir.name.c_str(), AT_REMOVEDIR);
  }
  dir.fd = UniqueFd();
  return {};
}

}  // namespace

bool IsStagingName(std::string_view entry, std::string_view targetName, std::string_view tag) {
  std::string prefix = stagingPrefix(targetName, tag);
  if (!entry.starts_with(prefix) || entry.size() != prefix.size() + kSuffixLength) return false;
  for (char c : entry.substr(prefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Result<StagingDir> MakeStagingDir(int parentFd, const std::string& parentPath,
                                  const std::string& targetName, std::string_view tag,
                                  std::string_view mark) {
  for (int tries = 0;; ++tries) {
    StagingDir staging;
    staging.mark = mark;
    staging.name = stagingPrefix(targetName, tag) + randomSuffix();
    staging.path = (parentPath == "/" ? "" : parentPath) + "/" + staging.name;
    // 0700 keeps the contents private until SwapInStaged sets the final mode. A name already taken
    // is retried with a new suffix, up to 17 attempts in all.
    if (::mkdirat(parentFd, staging.name.c_str(), 0700) != 0) {
      if (errno == EEXIST && tries < 16) continue;
      return Fail(sysError("mkdir", staging.path, errno));
    }
    int fd =
        ::openat(parentFd, staging.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(sysError("open", staging.path, errno));
    staging.fd = UniqueFd(fd);
    return staging;
  }
}

void DiscardStagingDir(int parentFd, StagingDir& staging) {
  // A closed descriptor means the folder was swapped in or already removed. One that holds carried
  // entries has the only copy of them and must stay.
  if (staging.fd.get() < 0 || staging.holdsCarried) return;
  // After Ctrl-C the user waits for the prompt: a big staging folder is the next run's to
  // finish.
  Context budget = Context::InterruptSignal() != 0
                       ? Context::Background().WithTimeout(std::chrono::milliseconds(500))
                       : Context::Background();
  (void)removeMarkLast(parentFd, staging, budget);
  staging.fd = UniqueFd();
}

Status SwapInStaged(CheckedDir& target, StagingDir& staged, const std::vector<std::string>& carry,
                    const Context& ctx) {
  const int parent = target.parent.get();
  ::fchmod(staged.fd.get(), target.exists() ? (target.st.st_mode & 07777) : 0755);
  if (!target.exists()) {
    // Nothing was checked under this name, so a folder that has appeared there since must not be
    // replaced.
    if (int rc = RenameNoReplaceAt(parent, staged.name, parent, target.name); rc != 0) {
      if (rc == EEXIST) {
        return Fail(NewError(fmt::format(
            "{} appeared while ozt was writing it; nothing was replaced", target.path)));
      }
      return Fail(sysError("rename", staged.path, rc));
    }
    target.dir = std::move(staged.fd);
    ::fstat(target.dir.get(), &target.st);
    return {};
  }

  std::vector<std::string> moved;
  // Puts the carried entries back; what cannot go back keeps the staging folder alive.
  auto carryBack = [&] {
    for (const std::string& name : moved) {
      if (::renameat(staged.fd.get(), name.c_str(), target.dir.get(), name.c_str()) != 0) {
        staged.holdsCarried = true;
      }
    }
  };
  auto carriedNote = [&] {
    return staged.holdsCarried ? fmt::format(" ({} of the previous folder is left in {})",
                                             moved.front(), staged.path)
                               : std::string();
  };
  // Carried entries move before the exchange, so the new folder already has them when it takes the
  // target's name. `moved` lists those that went, so a failure puts back only these.
  for (const std::string& name : carry) {
    if (!ExistsAt(target.dir.get(), name)) continue;
    if (::renameat(target.dir.get(), name.c_str(), staged.fd.get(), name.c_str()) != 0) {
      int err = errno;
      carryBack();
      return Fail(Errorf("{}{}", sysError("move", target.path + "/" + name, err), carriedNote()));
    }
    moved.push_back(name);
  }
  if (int rc = ExchangeAt(parent, staged.name, parent, target.name); rc != 0) {
    carryBack();
    return Fail(Errorf("{}{}", sysError("replace", target.path, rc), carriedNote()));
  }
  // What went out must be the folder that was checked; anything else is put back untouched.
  struct stat out {};
  if (::fstatat(parent, staged.name.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 ||
      out.st_dev != target.st.st_dev || out.st_ino != target.st.st_ino) {
    // Exchanging again restores both names. carryBack works through the open descriptors, so it
    // does not depend on which name each folder has.
    ExchangeAt(parent, staged.name, parent, target.name);
    carryBack();
    return Fail(NewError(fmt::format(
        "{} was replaced by something else while ozt was writing it; nothing was replaced{}",
        target.path, carriedNote())));
  }

  // The previous folder now has the staging name; it goes through the descriptor that was
  // checked, the staging descriptor now being the target.
  UniqueFd previous = std::move(target.dir);
  target.dir = std::move(staged.fd);
  ::fstat(target.dir.get(), &target.st);
  StagingDir old{staged.name, staged.path, std::move(previous), staged.mark};
  // A cancelled context is no failure here: the new folder is in place, and what remains of the
  // old one keeps any mark it had for RemoveStaleStaging to find.
  if (auto st = removeMarkLast(parent, old, ctx); !st && !ctx.Done()) {
    return Fail(Errorf("{}; the new {} is in place and the previous one is left in {}", st.error(),
                       target.path, old.path));
  }
  return {};
}

void RemoveStaleStaging(int parentFd, const std::string& targetName, std::string_view tag,
                        std::string_view mark, const std::function<bool(int dirFd)>& recognised,
                        int targetFd, const std::vector<std::string>& carry, const Context& ctx) {
  for (const std::string& entry : NamesAt(parentFd)) {
    if (ctx.Done()) return;
    if (!IsStagingName(entry, targetName, tag)) continue;
    int fd = ::openat(parentFd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    StagingDir stale{entry, entry, UniqueFd(fd), std::string(mark)};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) continue;
    bool keep = false;
    // A run that ended between carrying and the exchange leaves the entry only here. It goes back
    // when the target lacks it; otherwise, or if the move fails, the whole staging folder is kept.
    for (const std::string& name : carry) {
      if (!ExistsAt(fd, name)) continue;
      if (targetFd >= 0 && !ExistsAt(targetFd, name) &&
          ::renameat(fd, name.c_str(), targetFd, name.c_str()) == 0) {
        continue;
      }
      keep = true;
    }
    if (keep) continue;
    // Tested after the carried entries have gone back, so a folder that held nothing else counts
    // as empty. A filled folder that is not recognised is left alone.
    if (!IsEmptyDirAt(fd) && !(recognised && recognised(fd))) continue;
    (void)removeMarkLast(parentFd, stale, ctx);
  }
}

}  // namespace ozt::fs
