/*
 * Reads, writes, removes and walks files, turning system failures into errors that name the
 * operation and the path. The readers take the file's size as a hint and share one read loop; both
 * writers create the parent folders first and share one write loop. TempDir owns a folder on disk
 * and removes it when destroyed, unless it was moved from or released. Path cleaning works on text
 * alone.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace ozt::fs {

namespace {

Error sysError(std::string_view op, const stdfs::path& path, int err) {
  return NewError(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

Status writeAll(int fd, std::string_view data, const stdfs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write", path, errno));
    }
    // write may take only part of the data; the rest goes out in the next turn.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> ReadAllFrom(int fd, const stdfs::path& path, size_t sizeHint) {
  // Read straight into the result; once the hinted size is in, reading stops, which saves the
  // final empty read for the common small file.
  std::string data;
  size_t used = 0;
  while (true) {
    if (used == data.size()) {
      // One byte beyond the hint: with a hint of 100 the buffer is 101, so a file that grew can
      // yield 101 bytes, miss the exact stop below and be read to its end. Without a hint it goes
      // 4096, 8192, 16384.
      data.resize(data.empty() ? (sizeHint > 0 ? sizeHint + 1 : 4096) : data.size() * 2);
    }
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (sizeHint > 0 && used == sizeHint) break;
  }
  data.resize(used);
  return data;
}

// Takes over fd and closes it on every path, so the caller must not use it afterwards.
Result<std::string> ReadOpenedRegularFile(int fd, const stdfs::path& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(sysError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return Fail(sysError("read", path, EISDIR));
    return Fail(NewError(fmt::format("read {}: not a regular file", path.string())));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A size of 0 gives no hint, so files that report none, as many under /proc do, are read until
  // the end.
  auto out = ReadAllFrom(fd, path, st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  ::close(fd);
  return out;
}

Result<std::string> ReadFile(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", path, errno));
  struct stat st{};
  // A folder opens without error for reading, so it is turned away here; FIFOs and devices are let
  // through.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(sysError("read", path, EISDIR));
  }
  auto out = ReadAllFrom(fd, path, st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  ::close(fd);
  return out;
}

Result<std::string> ReadRegularFile(const stdfs::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(sysError("open", path, errno));
  return ReadOpenedRegularFile(fd, path);
}

Status MkdirAll(const stdfs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (stdfs::is_directory(dir, ec)) return {};
  auto parent = dir.parent_path();
  // The root is its own parent, so without the comparison the recursion would not end; a single
  // relative name has an empty parent.
  if (!parent.empty() && parent != dir) {
    if (auto st = MkdirAll(parent); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0755) == 0) {
    ::chmod(dir.c_str(), 0755);  // not narrowed by the umask
  } else if (errno != EEXIST) {
    return Fail(sysError("mkdir", dir, errno));
  }
  // EEXIST can mean that another process made the folder in between, which is fine, or that a file
  // has the name, which is not; this look tells them apart.
  if (!stdfs::is_directory(dir, ec)) return Fail(sysError("mkdir", dir, ENOTDIR));
  return {};
}

Status WriteFileAtomic(const stdfs::path& path, std::string_view data, stdfs::perms perms) {
  if (auto st = MkdirAll(path.parent_path()); !st) return st;
  // The temporary file lies beside the target because rename works only within one file system.
  stdfs::path tmp = path;
  tmp += ".tmp-" + randomSuffix();
  // O_EXCL turns a clash of random names into an error instead of a write into another writer's
  // file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  static_cast<mode_t>(perms));
  if (fd < 0) return Fail(sysError("open", tmp, errno));
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  if (auto st = writeAll(fd, data, tmp); !st) {
    ::close(fd);
    cleanup();
    return st;
  }
  // The umask must not decide the mode of what we publish.
  // No fsync: the promise is to concurrent readers, and builds write thousands of files.
  ::fchmod(fd, static_cast<mode_t>(perms));
  ::close(fd);
  // Replaces the target in one step, so a reader opening path finds either the old content or the
  // complete new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    cleanup();
    return Fail(sysError("rename", path, e));
  }
  return {};
}

Status WriteFile(const stdfs::path& path, std::string_view data, stdfs::perms perms) {
  if (auto st = MkdirAll(path.parent_path()); !st) return st;
  // Truncates in place, so a concurrent reader can see an empty or half-written file. perms count,
  // less the umask, only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perms));
  if (fd < 0) return Fail(sysError("open", path, errno));
  auto st = writeAll(fd, data, path);
  ::close(fd);
  return st;
}

Status RemoveAll(const stdfs::path& path) {
  // "." or ".." as the last element would empty the directory and then fail on the
  // directory itself (the working directory, or its parent): refuse before touching it.
  std::string text = path.string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  // With trailing slashes stripped, a/../ is caught as well: what follows the last slash is then
  // the two dots.
  std::string_view last = std::string_view(text).substr(text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1);
  if (last == "." || last == "..") {
    return Fail(NewError(fmt::format("remove {}: {}", path.string(), std::strerror(EINVAL))));
  }
  std::error_code ec;
  // A path that does not exist is no error: remove_all then leaves ec clear.
  stdfs::remove_all(path, ec);
  if (ec) return Fail(NewError(fmt::format("remove {}: {}", path.string(), ec.message())));
  return {};
}

Result<TempDir> TempDir::Create(std::string_view prefix, const stdfs::path& parent) {
  std::error_code ec;
  stdfs::path base = parent.empty() ? stdfs::temp_directory_path(ec) : parent;
  if (ec) base = "/tmp";
  // mkdtemp writes the chosen name over the six X in this string, so the path is taken from it
  // only afterwards.
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return Fail(sysError("mkdtemp", templ, errno));
  return TempDir(stdfs::path(templ));
}

// A moved-from path has an unspecified value, so it is cleared by hand; otherwise two objects
// could remove the same folder.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The folder owned so far goes first, since its path is about to be overwritten; the outer
    // check keeps a self-move from deleting it.
    if (!path_.empty()) (void)RemoveAll(path_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)RemoveAll(path_);
}

// Hands the folder to the caller, who must remove it: with path_ empty the destructor does
// nothing.
stdfs::path TempDir::release() {
  stdfs::path p = std::move(path_);
  path_.clear();
  return p;
}

namespace {

// Lists the whole folder before the first visit, so a visitor may add or remove entries without
// disturbing the iteration.
Result<bool> walkDir(const stdfs::path& dir, const std::string& relative, const WalkVisitor& visit) {
  std::vector<std::pair<std::string, bool>> entries;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    // is_directory follows links, hence the second test: a link to a folder is visited but not
    // entered, which keeps link cycles from trapping the walk.
    bool isDir = it->is_directory(typeEc) && !it->is_symlink(typeEc);
    entries.emplace_back(it->path().filename().string(), isDir);
  }
  if (ec) return Fail(NewError(fmt::format("open {}: {}", dir.string(), ec.message())));
  // Names sort within one folder, not as full paths: with a folder a holding x beside a file a.b,
  // the visits go a, a/x, a.b.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, isDir] : entries) {
    WalkEntry entry{dir / name, relative.empty() ? name : relative + "/" + name, isDir};
    auto descend = visit(entry);
    if (!descend) return Fail(descend.error());
    // A false from the visitor skips what is below this folder; the walk goes on with the next
    // entry.
    if (isDir && *descend) {
      auto r = walkDir(entry.path, entry.relative, visit);
      if (!r) return r;
    }
  }
  return true;
}

}  // namespace

Status Walk(const stdfs::path& root, const WalkVisitor& visit) {
  auto r = walkDir(root, "", visit);
  if (!r) return Fail(r.error());
  return {};
}

// Purely textual: a/./b//../c gives a/c, and a/.. gives a single dot. Links are not looked up, so
// where the element before .. is a link, the result can name another place.
std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A kept .. cannot be cancelled by the next one, so ../../x keeps both; in a rooted path
      // nothing lies above, so /../x gives /x.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace ozt::fs
