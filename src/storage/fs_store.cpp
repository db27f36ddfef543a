// FSStore works straight on the directory tree: no index, no cache, no lock. Every write
// goes through a fresh owner-only temporary file in the object's own directory which is then
// renamed over the object's path; rename is atomic within a file system, so a reader (or a
// crash) sees either the previous object or the whole new one. The write conditions are
// checked before the rename and are not atomic with it, with one exception: a creation
// (If-None-Match "*") publishes its file with a rename that refuses to replace anything, so
// of several writers racing to create one key exactly one succeeds, as on S3.
#include "storage/fs_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <set>
#include <system_error>

#include "platform/dir_ops.h"
#include "platform/fs.h"
#include "platform/mime.h"
#include "storage/digest.h"
#include "storage/errors.h"

namespace ozt::storage {

namespace {

constexpr const char* kOpGet = "storage.FSStore.GetObject";
constexpr const char* kOpPut = "storage.FSStore.PutObject";
constexpr const char* kOpHead = "storage.FSStore.HeadObject";
constexpr const char* kOpDelete = "storage.FSStore.DeleteObject";
constexpr const char* kOpCopy = "storage.FSStore.CopyObject";
constexpr const char* kOpList = "storage.FSStore.ListObjects";
// Used by Get when reading the returned body fails; errors from the GetObject call inside it carry
// that method's own name.
constexpr const char* kOpGetBytes = "storage.FSStore.Get";

constexpr std::string_view kMsgNotFound = "object storage resource not found";
constexpr std::string_view kMsgPrecondition = "object storage precondition failed";
constexpr std::string_view kMsgNotModified = "object storage resource not modified";
// PutObject creates its temporary files with this prefix and ListObjects skips names that start
// with it, so both must keep using the same constant.
constexpr std::string_view kTempPrefix = ".tmp-";

// An operating-system failure in the form "open /path: No such file or directory".
Error osError(std::string_view call, std::string_view path, int err) {
  return NewError(fmt::format("{} {}: {}", call, path, std::generic_category().message(err)));
}

// ENOTDIR counts as missing too: when "a" is a file, nothing can be stored under "a/b".
bool isMissing(int err) { return err == ENOENT || err == ENOTDIR; }

Time toTime(const struct timespec& ts) {
  auto d = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return Time(std::chrono::duration_cast<Time::duration>(d));
}

// Reads a whole regular file; on failure returns the errno and sets `call` to the failing
// system call.
int readWhole(const std::string& path, std::string& out, struct stat* st, const char*& call) {
  // Set before each step, so that on failure it already names the call that went wrong.
  call = "open";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat local {};
  // Callers that don't need the file's status pass null; a local struct then takes it, as the
  // directory test below still needs it.
  if (st == nullptr) st = &local;
  call = "stat";
  if (::fstat(fd, st) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return err;
  }
  call = "read";
  // A directory can be opened read-only, so it is turned away here, with the error a read of it
  // would give.
  if (S_ISDIR(st->st_mode)) {
    ::close(fd);
    return EISDIR;
  }
  out.clear();
  // The size is only a hint for the allocation. The loop reads until end of file, so a file that
  // grew since fstat is still read whole.
  if (st->st_size > 0) out.reserve(static_cast<size_t>(st->st_size));
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

// The process ID goes into the upper half of the seed, above the 32 bits from random_device, and
// the counter separates names made by threads of one process. A clash would still be harmless,
// since the file is opened with O_EXCL and PutObject then tries another name.
std::string randomSuffix() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   (static_cast<uint64_t>(::getpid()) << 32)};
  return fmt::format("{:016x}{:x}", rng(), counter.fetch_add(1));
}

// The byte range of an object of `size` bytes that the options select.
struct Range {
  // False means the whole object is wanted, and start and end are then meaningless.
  bool applied = false;
  int64_t start = 0;
  int64_t end = 0;  // inclusive
};

// For 100 bytes: start 10 with end 19 selects ten bytes, start 90 alone selects 90 to 99, and end
// 30 alone means the last 30 bytes, 70 to 99. With no bounds given the range is left unapplied,
// while an empty object cannot satisfy any range.
Result<Range> resolveRange(std::string_view op, const GetOptions& options, int64_t size) {
  if (!options.RangeStart && !options.RangeEnd) return Range{};
  auto unsatisfiable = [&] { return Fail(errors::ValidationErr(std::string(op), "object range is not satisfiable")); };
  if (size == 0) return unsatisfiable();
  int64_t start;
  int64_t end;
  if (options.RangeStart && options.RangeEnd) {
    start = *options.RangeStart;
    end = *options.RangeEnd;
  } else if (options.RangeStart) {
    start = *options.RangeStart;
    end = size - 1;
  } else {
    int64_t n = *options.RangeEnd;
    if (n <= 0) return unsatisfiable();
    // The min keeps start from going negative: the last 500 bytes of a 100-byte object are the
    // whole object.
    start = size - std::min(size, n);
    end = size - 1;
  }
  if (start < 0 || end < start || start >= size) return unsatisfiable();
  // Clipped only after the checks, so 10 to 500 of 100 bytes becomes 10 to 99, while a start of
  // 100 has already been refused. As start is below size, clipping cannot put end before it.
  end = std::min(end, size - 1);
  return Range{true, start, end};
}

// Called once the object has been read, so it is known to exist and If-None-Match "*" fails
// without a comparison. If-Match is tested first and gives a conflict; a failed If-None-Match
// gives the separate not-modified kind. ETags are compared exactly, with their quotes.
Status checkReadCondition(std::string_view op, const GetOptions& options, const std::string& etag) {
  if (!options.IfMatch.empty() && options.IfMatch != etag) {
    return Fail(errors::ConflictErr(std::string(op), std::string(kMsgPrecondition)));
  }
  if (options.IfNoneMatch == "*" || (!options.IfNoneMatch.empty() && options.IfNoneMatch == etag)) {
    return Fail(errors::NotModifiedErr(std::string(op), std::string(kMsgNotModified)));
  }
  return {};
}

Status checkWriteCondition(std::string_view op, const PutOptions& options, bool exists,
                           const std::string& etag) {
  if (options.IfNoneMatch == "*" && exists) {
    return Fail(errors::ConflictErr(std::string(op), std::string(kMsgPrecondition)));
  }
  // Checked even beside If-None-Match "*": If-Match needs an existing object with that ETag.
  if (!options.IfMatch.empty() && (!exists || options.IfMatch != etag)) {
    return Fail(errors::ConflictErr(std::string(op), std::string(kMsgPrecondition)));
  }
  return {};
}

// Moves `from` onto `to` only when `to` does not exist yet; EEXIST otherwise.
int renameNoReplace(const std::string& from, const std::string& to) {
  // AT_FDCWD resolves relative paths against the working directory, as the plain rename in
  // PutObject does.
  return fs::RenameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to);
}

// Needs objects sorted by key, both for the binary search and for a resumable order. The
// continuation token is the first key not returned, so the next page starts at that key itself:
// keys a, b, c with a limit of 2 return a and b and the token "c".
ListResult paginateList(std::vector<ObjectInfo> objects, const ListOptions& options) {
  ListResult result;
  size_t start = 0;
  if (!options.ContinuationToken.empty()) {
    // lower_bound finds the first key not less than the token, so if that object was deleted
    // between pages, listing resumes at the next one.
    start = static_cast<size_t>(
        std::lower_bound(objects.begin(), objects.end(), options.ContinuationToken,
                         [](const ObjectInfo& o, const std::string& token) { return o.Key < token; }) -
        objects.begin());
  }
  // Zero or a negative MaxKeys means no limit.
  size_t limit = options.MaxKeys > 0 ? static_cast<size_t>(options.MaxKeys) : SIZE_MAX;
  size_t count = 0;
  std::set<std::string> seenPrefixes;
  for (size_t i = start; i < objects.size(); ++i) {
    ObjectInfo& info = objects[i];
    if (!options.Delimiter.empty()) {
      std::string_view rest = info.Key;
      // The prefix is taken off first so that delimiters inside it don't count: with prefix "a/"
      // and delimiter "/", key "a/b/c" is grouped under "a/b/".
      if (rest.starts_with(options.Prefix)) rest.remove_prefix(options.Prefix.size());
      size_t at = rest.find(options.Delimiter);
      if (at != std::string_view::npos) {
        std::string common =
            options.Prefix + std::string(rest.substr(0, at + options.Delimiter.size()));
        // Must come before the limit check. With keys a/1, a/2, b, delimiter "/" and a limit of 1,
        // a/2 is passed over and the token becomes "b"; were a/2 the token, the next page would
        // return "a/" again.
        if (seenPrefixes.contains(common)) continue;
        if (count >= limit) {
          result.NextContinuationToken = info.Key;
          break;
        }
        seenPrefixes.insert(common);
        result.CommonPrefixes.push_back(std::move(common));
        ++count;
        continue;
      }
    }
    if (count >= limit) {
      result.NextContinuationToken = info.Key;
      break;
    }
    result.Objects.push_back(std::move(info));
    ++count;
  }
  result.IsTruncated = !result.NextContinuationToken.empty();
  return result;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  auto digest = Sha256Digest(data);
  return HexEncode(digest.data(), digest.size());
}

// Depends on the content alone, so rewriting the same bytes keeps the ETag. The quotes are part of
// the value. Since nothing is stored beside the object, finding its ETag means reading all of it.
std::string etagForData(std::string_view data) { return "\"sha256:" + sha256Hex(data) + "\""; }

// Accepts the digest as lower-case hexadecimal or as padded Base64, the form S3 uses in its
// checksum header.
bool checksumSHA256Matches(std::string_view checksum, std::string_view data) {
  auto digest = Sha256Digest(data);
  if (checksum == HexEncode(digest.data(), digest.size())) return true;
  return checksum ==
         Base64Std(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string contentTypeForKey(std::string_view key) { return mime::TypeOfPath(key); }

std::unique_ptr<FSStore> NewFSStore(std::string root) {
  return std::make_unique<FSStore>(std::move(root));
}

Result<std::string> FSStore::fullPath(std::string_view op, std::string_view key) const {
  auto invalid = [&](std::string_view message) {
    return Fail(errors::ValidationErr(std::string(op), std::string(message)));
  };
  if (key.empty()) return invalid("key is required");
  if (key.find('\\') != std::string_view::npos) return invalid("key must use slash separators");
  // The OS reads paths up to the first NUL: "k.json\0x" would act on "k.json".
  if (key.find('\0') != std::string_view::npos) return invalid("key must not contain a NUL byte");
  std::string cleaned = fs::CleanSlashPath(key);
  // Tested on the cleaned key, except for the leading slash, which is looked for in the key as
  // given.
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../") || key.front() == '/') {
    return invalid("key escapes store root");
  }
  std::string root = fs::CleanSlashPath(root_);
  // A root of "/" already ends in the separator; adding another would give "//key".
  std::string path = root == "/" ? "/" + cleaned : root + "/" + cleaned;
  std::string_view inside = path;
  // Beginning with the root's text is not enough: for root "/data", the path "/data2/x" does so as
  // well, hence the test for a slash right after it. Comparing for equality first keeps that index
  // within the string.
  if (!(inside == root || (inside.starts_with(root) &&
                           (root.ends_with('/') || inside[root.size()] == '/')))) {
    return invalid("key escapes store root");
  }
  return path;
}

// Reads the whole object even for a range, because the ETag covers all its bytes. The conditions
// are tested before the range, so a client whose copy is current gets not-modified even if its
// range could not be satisfied.
Result<GetResult> FSStore::GetObject(Context& ctx, std::string_view key, const GetOptions& options) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto path = fullPath(kOpGet, key);
  if (!path) return Fail(path.error());
  std::string data;
  struct stat st {};
  const char* call = nullptr;
  if (int err = readWhole(*path, data, &st, call); err != 0) {
    if (isMissing(err)) return Fail(errors::NotFoundErr(kOpGet, std::string(kMsgNotFound)));
    Error cause = osError(call, *path, err);
    if (std::string_view(call) == "stat") return Fail(Errorf("{}: stat {}: {}", kOpGet, key, cause));
    return Fail(Errorf("{}: read {}: {}", kOpGet, key, cause));
  }
  std::string etag = etagForData(data);
  if (auto cond = checkReadCondition(kOpGet, options, etag); !cond) return Fail(cond.error());
  auto total = static_cast<int64_t>(data.size());
  auto range = resolveRange(kOpGet, options, total);
  if (!range) return Fail(range.error());

  GetResult result;
  result.Key = std::string(key);
  result.ETag = std::move(etag);
  result.ContentType = contentTypeForKey(key);
  result.TotalSize = total;
  result.LastModified = toTime(st.st_mtim);
  if (range->applied) {
    // Both ends are inclusive: 10 to 19 of 100 is 10 bytes, reported as "bytes 10-19/100".
    result.Size = range->end - range->start + 1;
    result.ContentRange = fmt::format("bytes {}-{}/{}", range->start, range->end, total);
    result.Body = NewBytesReader(data.substr(static_cast<size_t>(range->start), static_cast<size_t>(result.Size)));
  } else {
    result.Size = total;
    result.Body = NewBytesReader(std::move(data));
  }
  return result;
}

// Costs a full read, since the ETag is computed from the content. The earlier stat supplies the
// size and time and turns a missing file into not-found; a directory passes it and then fails in
// readWhole.
Result<ObjectInfo> FSStore::HeadObject(Context& ctx, std::string_view key) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto path = fullPath(kOpHead, key);
  if (!path) return Fail(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    int err = errno;
    if (isMissing(err)) return Fail(errors::NotFoundErr(kOpHead, std::string(kMsgNotFound)));
    return Fail(Errorf("{}: stat {}: {}", kOpHead, key, osError("stat", *path, err)));
  }
  std::string data;
  const char* call = nullptr;
  if (int err = readWhole(*path, data, nullptr, call); err != 0) {
    return Fail(Errorf("{}: read {}: {}", kOpHead, key, osError(call, *path, err)));
  }
  ObjectInfo info;
  info.Key = std::string(key);
  info.Size = static_cast<int64_t>(st.st_size);
  info.ContentType = contentTypeForKey(key);
  info.ETag = etagForData(data);
  info.LastModified = toTime(st.st_mtim);
  return info;
}

// The body is drained into memory and its length, checksum and conditions are checked before
// anything is written, so a refused put leaves the store untouched. Only then come the temporary
// file, the write, the close and the rename. The reader stays the caller's and is not closed here.
Result<PutResult> FSStore::PutObject(Context& ctx, std::string_view key, Reader* body,
                                     const PutOptions& options) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (body == nullptr) return Fail(errors::ValidationErr(kOpPut, "body is required"));
  auto path = fullPath(kOpPut, key);
  if (!path) return Fail(path.error());
  auto data = ReadAll(*body);
  if (!data) return Fail(Errorf("{}: reading body: {}", kOpPut, data.error()));
  if (options.ContentLength && *options.ContentLength != static_cast<int64_t>(data->size())) {
    return Fail(errors::ValidationErr(kOpPut, "content length does not match body length"));
  }
  if (!options.ChecksumSHA256.empty() && !checksumSHA256Matches(options.ChecksumSHA256, *data)) {
    return Fail(errors::ValidationErr(kOpPut, "checksum does not match body"));
  }

  // The stored object is read only when a condition needs to know it.
  if (!options.IfMatch.empty() || !options.IfNoneMatch.empty()) {
    std::string existing;
    const char* call = nullptr;
    bool exists = false;
    std::string existingETag;
    if (int err = readWhole(*path, existing, nullptr, call); err == 0) {
      exists = true;
      existingETag = etagForData(existing);
    } else if (!isMissing(err)) {
      // Only a missing object may pass as absent. Any other failure stops the put, because the
      // condition could not be judged.
      return Fail(Errorf("{}: read existing {}: {}", kOpPut, key, osError(call, *path, err)));
    }
    if (auto cond = checkWriteCondition(kOpPut, options, exists, existingETag); !cond) {
      return Fail(cond.error());
    }
  }

  std::string dir = path->substr(0, path->find_last_of('/'));
  // For a path such as "/x" the part before the last slash is empty, which means the file system's
  // root.
  if (dir.empty()) dir = "/";
  // The directory is made only when the temporary file cannot be created without it: most
  // puts go to a directory that exists, and builds write thousands of them.
  std::string tmp;
  int fd = -1;
  bool madeDir = false;
  // A name already taken leads to another try with a new suffix. A missing directory is created
  // once; if ENOENT comes back after that, the loop ends and the error is reported.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = dir + "/" + std::string(kTempPrefix) + randomSuffix();
    // O_EXCL ensures that the file is new and not shared with another writer. The mode is set at
    // creation, so the content is not exposed under wider permissions first, and the rename
    // carries it over to the object.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                mode_ == FileMode::OwnerOnly ? 0600 : 0644);
    if (fd >= 0) break;
    if (errno == ENOENT && !madeDir) {
      if (auto made = fs::MkdirAll(dir); !made) {
        return Fail(Errorf("{}: mkdir {}: {}", kOpPut, dir, made.error()));
      }
      madeDir = true;
      continue;
    }
    if (errno != EEXIST) break;
  }
  if (fd < 0) {
    int err = errno;
    // A parent that is a file: the same failure as making the directory would report.
    if (err == ENOTDIR) {
      // Called for its error, which names the obstacle. Should it succeed after all, the failure
      // to create the file is reported below.
      if (auto made = fs::MkdirAll(dir); !made) {
        return Fail(Errorf("{}: mkdir {}: {}", kOpPut, dir, made.error()));
      }
    }
    return Fail(Errorf("{}: create temp: {}", kOpPut, osError("open", tmp, err)));
  }

  const char* p = data->data();
  size_t left = data->size();
  // write may accept fewer bytes than asked, so the loop goes on from where it stopped. An
  // interrupted call is repeated.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(Errorf("{}: write {}: {}", kOpPut, key, osError("write", tmp, err)));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result has to be known before
  // the rename makes the file visible.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Errorf("{}: close {}: {}", kOpPut, key, osError("close", tmp, err)));
  }
  const bool create = options.IfNoneMatch == "*";
  // A creation must not replace a file that appeared after the check, so it uses the refusing
  // rename; other puts replace whatever is there.
  if (int err = create ? renameNoReplace(tmp, *path) : (::rename(tmp.c_str(), path->c_str()) == 0 ? 0 : errno);
      err != 0) {
    ::unlink(tmp.c_str());
    // Another writer created the object since the condition was checked.
    if (create && err == EEXIST) return Fail(errors::ConflictErr(std::string(kOpPut), std::string(kMsgPrecondition)));
    return Fail(Errorf("{}: rename {}: {}", kOpPut, key, osError("rename", tmp, err)));
  }
  std::string etag = etagForData(*data);
  PutResult result;
  // Drops the quotes, turning "sha256:ab..." into fs-sha256:ab... without them. This must happen
  // before etag is moved from on the next line.
  result.VersionID = "fs-" + etag.substr(1, etag.size() - 2);
  result.ETag = std::move(etag);
  return result;
}

Status FSStore::DeleteObject(Context& ctx, std::string_view key) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto path = fullPath(kOpDelete, key);
  if (!path) return Fail(path.error());
  if (::unlink(path->c_str()) != 0) {
    int err = errno;
    // Deleting a missing object succeeds, as on S3, so a delete can be repeated. Directories left
    // empty stay in place.
    if (isMissing(err)) return {};
    return Fail(Errorf("{}: delete {}: {}", kOpDelete, key, osError("remove", *path, err)));
  }
  return {};
}

// Reads the source fully and then puts it without conditions, replacing any object at dstKey. A
// read error is returned as it is, so a missing source keeps its not-found kind.
Status FSStore::CopyObject(Context& ctx, std::string_view srcKey, std::string_view dstKey) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto data = Get(ctx, srcKey);
  if (!data) return Fail(data.error());
  if (auto put = Put(ctx, dstKey, *data); !put) {
    return Fail(Errorf("{}: copy {} to {}: {}", kOpCopy, srcKey, dstKey, put.error()));
  }
  return {};
}

Status FSStore::HealthCheck(Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::string root = fs::CleanSlashPath(root_);
  // Creates a missing root instead of reporting it, so a check on a new store also prepares it.
  if (auto made = fs::MkdirAll(root); !made) return Fail(made.error());
  return {};
}

// Gathers every object under the prefix, sorts them, and only then cuts out a page. Each one goes
// through HeadObject and is read in full for its ETag, so MaxKeys limits the result but not the
// work, and each further page repeats the walk.
Result<ListResult> FSStore::ListObjects(Context& ctx, const ListOptions& options) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::string root = fs::CleanSlashPath(root_);
  std::vector<ObjectInfo> objects;
  std::optional<Error> failure;  // a HeadObject failure, returned unchanged
  // Kept apart from failure because a directory that cannot be opened is reported with the
  // operation and root in front.
  std::optional<Error> walkError;

  // Depth-first walk; directories that cannot hold a key with the prefix are not entered.
  auto walk = [&](auto& self, const std::string& dir, const std::string& rel) -> bool {
    // Checked on entering each directory, so a cancelled context stops a long walk.
    if (auto err = ctx.Err()) {
      failure = *err;
      return false;
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      walkError = osError("open", dir, errno);
      return false;
    }
    // Names are collected and the directory closed before descending, so a deep tree doesn't hold
    // one open descriptor per level.
    std::vector<std::pair<std::string, bool>> entries;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool isDir;
      // Some file systems leave the type unknown. lstat then matches what d_type would say, as
      // neither follows symbolic links.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        isDir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      } else {
        isDir = e->d_type == DT_DIR;
      }
      entries.emplace_back(std::move(name), isDir);
    }
    ::closedir(d);
    for (auto& [name, isDir] : entries) {
      std::string key = rel.empty() ? name : rel + "/" + name;
      if (isDir) {
        std::string asDir = key + "/";
        // With prefix "a/b", directory "a/" is entered because the prefix continues inside it, and
        // "a/bc/" because it begins with the prefix; "c/" is skipped.
        if (!options.Prefix.empty() && !options.Prefix.starts_with(asDir) &&
            !asDir.starts_with(options.Prefix)) {
          continue;
        }
        if (!self(self, dir + "/" + name, key)) return false;
        continue;
      }
      // A writer that died mid-write leaves its temporary file behind; it is not an object.
      if (name.starts_with(kTempPrefix)) continue;
      if (!options.Prefix.empty() && !key.starts_with(options.Prefix)) continue;
      auto info = HeadObject(ctx, key);
      if (!info) {
        failure = info.error();
        return false;
      }
      objects.push_back(std::move(*info));
    }
    return true;
  };

  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    int err = errno;
    // A root not created yet is simply an empty store.
    if (isMissing(err)) return ListResult{};
    return Fail(Errorf("{}: walk {}: {}", kOpList, root, osError("lstat", root, err)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(Errorf("{}: walk {}: {}", kOpList, root, osError("open", root, ENOTDIR)));
  }
  walk(walk, root, "");
  if (failure) return Fail(*failure);
  if (walkError) return Fail(Errorf("{}: walk {}: {}", kOpList, root, *walkError));
  // The walk yields directory order, which differs from key order; paginateList depends on the
  // latter.
  std::sort(objects.begin(), objects.end(),
            [](const ObjectInfo& a, const ObjectInfo& b) { return a.Key < b.Key; });
  return paginateList(std::move(objects), options);
}

Status FSStore::Put(Context& ctx, std::string_view key, std::string_view data) {
  ViewReader body(data);
  PutOptions options;
  // Stating the length lets PutObject confirm that the reader delivered all of data.
  options.ContentLength = static_cast<int64_t>(data.size());
  auto result = PutObject(ctx, key, &body, options);
  if (!result) return Fail(result.error());
  return {};
}

Result<std::string> FSStore::Get(Context& ctx, std::string_view key) {
  auto result = GetObject(ctx, key, GetOptions{});
  // Passed on unwrapped, so callers can still test for not-found.
  if (!result) return Fail(result.error());
  auto data = ReadAll(*result->Body);
  (void)result->Body->Close();
  if (!data) return Fail(Errorf("{}: read {}: {}", kOpGetBytes, key, data.error()));
  return data;
}

Status FSStore::Delete(Context& ctx, std::string_view key) { return DeleteObject(ctx, key); }

Result<bool> FSStore::Exists(Context& ctx, std::string_view key) {
  auto info = HeadObject(ctx, key);
  if (info) return true;
  // Only not-found means false. Other failures, such as denied access, are returned, because they
  // leave the answer open.
  if (errors::IsKind(info.error(), errors::KindNotFound)) return false;
  return Fail(info.error());
}

// Payloads and assets share one key space with Put and Get, so the same key names the same file
// through all of them.
Status FSStore::WritePayload(Context& ctx, std::string_view key, std::string_view data) {
  return Put(ctx, key, data);
}
Result<std::string> FSStore::ReadPayload(Context& ctx, std::string_view key) { return Get(ctx, key); }
Status FSStore::WriteAsset(Context& ctx, std::string_view key, std::string_view data) {
  return Put(ctx, key, data);
}
Result<std::string> FSStore::ReadAsset(Context& ctx, std::string_view key) { return Get(ctx, key); }

}  // namespace ozt::storage
