/*
 * Copies one entry from an open folder into another, going down into folders depth first.
 * linkEntry looks at the entry without following links and then recreates a symbolic link,
 * hard-links or copies a regular file, or makes a folder and calls itself for what is inside. Work
 * goes through folder descriptors and single names; the longer paths serve the `linkable` test and
 * error texts. The first failure ends the walk and leaves what was already copied for the caller
 * to deal with.
 */
#include "platform/tree_link.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/open_beneath.h"

namespace ozt::fs {

namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return NewError(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Status copyFileAt(int srcDir, int dstDir, const std::string& name, mode_t mode,
                  const std::string& shown) {
  // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since it was examined.
  UniqueFd in(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return Fail(sysError("open", shown, errno));
  // O_EXCL makes an existing entry an error instead of overwriting it. Permission bits dropped by
  // the umask, and the set-ID bits, are left to the fchmod after the last write.
  UniqueFd out(::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        mode & 0777));
  if (out.get() < 0) return Fail(sysError("create copy of", shown, errno));
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sysError("read", shown, errno));
    if (n == 0) break;
    // A write may take less than it was offered: of 65536 bytes read, a first write of 40000
    // leaves 25536 to be sent from offset 40000.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(sysError("write copy of", shown, errno));
      done += w;
    }
  }
  ::fchmod(out.get(), mode & 07777);
  return {};
}

Status linkEntry(int srcDir, int dstDir, const std::string& name, const std::string& relative,
                 const std::function<bool(std::string_view)>& linkable, const std::string& shown) {
  struct stat st {};
  if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // This holds at any depth, so a file that vanishes between the listing and its turn is passed
    // over.
    if (errno == ENOENT) return {};
    return Fail(sysError("stat", shown, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    std::string to(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlinkat(srcDir, name.c_str(), to.data(), to.size());
    if (n < 0) return Fail(sysError("read link", shown, errno));
    // readlinkat adds no terminator, so its count sets the length.
    to.resize(static_cast<size_t>(n));
    if (::symlinkat(to.c_str(), dstDir, name.c_str()) != 0)
      return Fail(sysError("copy link", shown, errno));
    return {};
  }
  if (S_ISREG(st.st_mode)) {
    // An empty `linkable` means copy everything. Whatever makes linkat fail, the copy below is
    // tried and reports its own error.
    if (linkable && linkable(relative) &&
        ::linkat(srcDir, name.c_str(), dstDir, name.c_str(), 0) == 0) {
      return {};
    }
    return copyFileAt(srcDir, dstDir, name, st.st_mode, shown);
  }
  if (!S_ISDIR(st.st_mode)) return {};
  UniqueFd from(::openat(srcDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (from.get() < 0) return Fail(sysError("open", shown, errno));
  // Created with 0700 so that entries can be added even when the source folder is read-only, such
  // as 0555; its real mode is applied after the children.
  if (::mkdirat(dstDir, name.c_str(), 0700) != 0)
    return Fail(sysError("create copy of", shown, errno));
  UniqueFd to(::openat(dstDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (to.get() < 0) return Fail(sysError("open copy of", shown, errno));
  std::vector<std::string> names;
  // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and `from`
  // stays open for the entries.
  int copy = ::dup(from.get());
  DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
  if (d == nullptr) {
    if (copy >= 0) ::close(copy);
    return Fail(sysError("list", shown, errno));
  }
  // Names are gathered and the stream closed before going deeper, so a level holds two descriptors
  // during the recursion, not three.
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view entry = e->d_name;
    if (entry != "." && entry != "..") names.emplace_back(entry);
  }
  ::closedir(d);
  for (const std::string& entry : names) {
    std::string below = relative.empty() ? entry : relative + "/" + entry;
    if (auto linked = linkEntry(from.get(), to.get(), entry, below, linkable, shown + "/" + entry); !linked)
      return linked;
  }
  ::fchmod(to.get(), st.st_mode & 07777);
  return {};
}

}  // namespace

Status LinkTreeAt(int srcDir, int dstDir, const std::string& name,
                  const std::function<bool(std::string_view relative)>& linkable,
                  const std::string& shownAs) {
  return linkEntry(srcDir, dstDir, name, "", linkable, shownAs);
}

}  // namespace ozt::fs
