// File helpers: every file the tool writes goes through here, so permissions and atomic
// replacement are the same everywhere.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ozt::fs {

namespace stdfs = std::filesystem;

inline constexpr stdfs::perms kDirPerms = static_cast<stdfs::perms>(0755);
inline constexpr stdfs::perms kFilePerms = static_cast<stdfs::perms>(0644);

// Reads a whole file. The error names the path ("open PATH: No such file or directory").
Result<std::string> ReadFile(const stdfs::path& path);

// ReadFile for files that must be plain files (content, records): a FIFO, device or socket
// is refused with its path before anything is read, and opening one never blocks.
Result<std::string> ReadRegularFile(const stdfs::path& path);

// Reads everything from an open descriptor (not closed here); errors name `path`. With a
// size hint (a regular file's size), reading stops once that many bytes are in.
Result<std::string> ReadAllFrom(int fd, const stdfs::path& path, size_t sizeHint = 0);

// The contents of a file already opened (O_NONBLOCK allowed, so that a FIFO did not block
// the open), refused unless it is a regular file; closes `fd`. Errors name `path`.
Result<std::string> ReadOpenedRegularFile(int fd, const stdfs::path& path);

// Creates the directory and its parents with 0755.
Status MkdirAll(const stdfs::path& dir);

// Writes `data` to a temporary file beside `path` and renames it over `path`, so a reader
// sees the old or the new content, never a part. Parents are created 0755; the file gets
// `perms` (0644 unless told).
Status WriteFileAtomic(const stdfs::path& path, std::string_view data,
                       stdfs::perms perms = kFilePerms);

// Plain write (truncate and write) for files nobody reads concurrently; parents 0755.
Status WriteFile(const stdfs::path& path, std::string_view data, stdfs::perms perms = kFilePerms);

// Removes a file or a directory tree; a missing path is not an error. A path whose last
// element is "." or ".." is refused (EINVAL) before anything is removed.
Status RemoveAll(const stdfs::path& path);

// A directory created under the system's temporary directory (or `parent`), removed with
// everything in it when the object is destroyed, on every exit path.
class TempDir {
 public:
  static Result<TempDir> Create(std::string_view prefix = "ozt-", const stdfs::path& parent = {});
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const stdfs::path& path() const { return path_; }
  // Keeps the directory: the caller takes it over.
  stdfs::path release();

 private:
  explicit TempDir(stdfs::path path) : path_(std::move(path)) {}
  stdfs::path path_;
};

struct WalkEntry {
  stdfs::path path;      // full path
  std::string relative;  // "/"-separated, relative to the walk's root
  bool isDir = false;
};

// Visits the root's descendants depth first, the entries of each directory in byte order
// of their names (a directory before its contents). The visitor returns false to skip a
// directory's contents, or an error to stop the walk with it. Symbolic links are reported,
// not followed.
using WalkVisitor = std::function<Result<bool>(const WalkEntry&)>;
Status Walk(const stdfs::path& root, const WalkVisitor& visit);

// "/"-joined lexical clean of a slash path: collapses "//", drops ".", resolves "..".
// Like Go's path.Clean ("" gives ".").
std::string CleanSlashPath(std::string_view path);

}  // namespace ozt::fs
