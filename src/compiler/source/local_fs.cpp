#include "compiler/source/local_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compiler/paths.h"
#include "platform/ascii_text.h"
#include "platform/dir_entries.h"
#include "platform/fs.h"

namespace ozt::source {

namespace {

bool isNotExist(int err) { return err == ENOENT || err == ENOTDIR; }

Error osError(std::string_view op, const std::string& path, int err) {
  return NewError(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

std::string joinRoot(const std::string& root, const std::string& rel) {
  if (rel.empty()) return root.empty() ? "." : root;
  if (root.empty()) return rel;
  if (root.back() == '/') return root + rel;
  return root + "/" + rel;
}

struct DirEntry {
  std::string name;
  bool isDir = false;
  bool isLink = false;
};

// An open directory, closed with its last user.
struct openDir {
  int fd = -1;
  ~openDir() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `dir` by its name in the open directory `parent` (a short lookup instead of the
// whole path), or by its path when there is no parent.
Result<std::shared_ptr<openDir>> openDirectory(const openDir* parent, const std::string& name,
                                               const std::string& dir, int& err) {
  err = 0;
  auto opened = std::make_shared<openDir>();
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  opened->fd = parent != nullptr ? ::openat(parent->fd, name.c_str(), flags)
                                 : ::open(dir.c_str(), flags);
  if (opened->fd < 0) {
    err = errno;
    return Fail(osError("open", dir, err));
  }
  return opened;
}

// The names in a directory, in byte order, with whether each is a real directory (a
// symbolic link never counts as one, so links to directories are not followed) or a link.
Result<std::vector<DirEntry>> readDirSorted(const openDir& opened, const std::string& dir,
                                            int& err) {
  err = 0;
  const int fd = opened.fd;
  std::vector<DirEntry> entries;
  int rc = fs::ForEachDirEntry(fd, [&](std::string_view name, unsigned char type) {
    DirEntry entry{std::string(name), type == DT_DIR, type == DT_LNK};
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.isDir = S_ISDIR(st.st_mode);
        entry.isLink = S_ISLNK(st.st_mode);
      }
    }
    entries.push_back(std::move(entry));
  });
  if (rc != 0) {
    err = rc;
    return Fail(osError("readdir", dir, err));
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

bool hasJSONExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == ".json";
}

}  // namespace

std::unique_ptr<LocalFS> NewLocalFS(std::string root) {
  return std::make_unique<LocalFS>(std::move(root));
}

Result<std::string> cleanContentTreePrefix(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return Fail(Errorf("content path {} must start with /", Quote(path)));
  }
  if (path.find('\\') != std::string_view::npos) {
    return Fail(Errorf("content path {} must use slash separators", Quote(path)));
  }
  std::string_view trimmed = path;
  trimmed.remove_suffix(1 * (trimmed.back() == '/'));
  if (trimmed.empty()) return std::string();
  if (compiler::cleanSlashPath(trimmed) != trimmed) {
    return Fail(Errorf("content path {} is not canonical", Quote(path)));
  }
  std::string_view rest = trimmed.substr(1);
  size_t start = 0;
  while (true) {
    size_t slash = rest.find('/', start);
    std::string_view segment =
        rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return Fail(Errorf("content path {} has invalid segment {}", Quote(path), Quote(segment)));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(rest);
}

Result<std::string> cleanContentFilePath(std::string_view path) {
  if (!path.ends_with(".json")) {
    return Fail(Errorf("content path {} must end with .json", Quote(path)));
  }
  return cleanContentTreePrefix(path);
}

Result<std::string> LocalFS::ReadFile(Context& ctx, std::string_view path) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto rel = cleanContentFilePath(path);
  if (!rel) return Fail(rel.error());
  std::string full = joinRoot(root_, *rel);

  // O_NONBLOCK: a FIFO in the tree must not hang the build; it is refused below.
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (isNotExist(err)) return Fail(Errorf("{}: {}", path, compiler::ErrContentNotFound()));
    return Fail(osError("open", full, err));
  }
  return fs::ReadOpenedRegularFile(fd, full);
}

namespace {

// Walks the JSON files below a content prefix depth first, entries of each directory in
// byte order, calling `file(key)` for each. A missing start fails with ErrContentNotFound.
template <typename File>
Status walkJSONFiles(Context& ctx, const std::string& root, std::string_view prefix, File file) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto rel = cleanContentTreePrefix(prefix);
  if (!rel) return Fail(rel.error());
  auto notFound = [&] { return Fail(Errorf("{}: {}", prefix, compiler::ErrContentNotFound())); };

  std::string start = joinRoot(root, *rel);
  // The starting directory itself may be a link (a shared content folder); links below it
  // are not followed.
  struct stat st {};
  if (::stat(start.c_str(), &st) != 0) {
    int err = errno;
    if (isNotExist(err)) return notFound();
    return Fail(osError("stat", start, err));
  }
  std::string startKey = rel->empty() ? std::string() : "/" + *rel;
  if (!S_ISDIR(st.st_mode)) {
    // A prefix that names a file lists that file alone.
    if (hasJSONExtension(startKey)) file(startKey);
    return {};
  }

  // An explicit stack keeps deep trees off the call stack; pushed in reverse so that the
  // first name is walked first. Each pending directory keeps its parent open, to be opened
  // by name in it: only the directories on the way down are open at once.
  struct Pending {
    std::shared_ptr<openDir> parent;
    std::string name;
    std::string dir;
    std::string key;
  };
  std::vector<Pending> stack{{nullptr, {}, start, startKey}};
  while (!stack.empty()) {
    if (auto err = ctx.Err()) return Fail(*err);
    Pending current = std::move(stack.back());
    stack.pop_back();
    int err = 0;
    auto opened = openDirectory(current.parent.get(), current.name, current.dir, err);
    current.parent.reset();
    if (!opened) {
      if (isNotExist(err)) return notFound();
      return Fail(opened.error());
    }
    auto entries = readDirSorted(**opened, current.dir, err);
    if (!entries) {
      if (isNotExist(err)) return notFound();
      return Fail(entries.error());
    }
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      std::string key = current.key + "/" + it->name;
      if (it->isDir) {
        stack.push_back({*opened, it->name, current.dir + "/" + it->name, std::move(key)});
      } else if (hasJSONExtension(it->name)) {
        file(std::move(key));
      }
    }
  }
  return {};
}

// What cleanContentFilePath accepts, without building its result: "/", then segments that
// are neither empty, "." nor "..", no backslash, and ".json" at the end.
bool isCanonicalFilePath(std::string_view path) {
  if (!path.starts_with('/') || !path.ends_with(".json")) return false;
  if (path.find('\\') != std::string_view::npos) return false;
  std::string_view rest = path.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

// Which folders exist below a prefix, learnt one folder listing at a time as paths are asked
// about. A path is denied only when a folder on its way is missing from its parent's
// listing: the folder that would hold the file is never listed, so a site with overlays for
// a few pages of each section costs a listing per section, not one per page. Names are
// compared without ASCII case (on a file system that ignores case ReadFile finds "fr-FR" at
// "fr-fr"); a link, a listing that failed, or a path it cannot judge (not canonical,
// outside the prefix, not ASCII) may hold the file. Each folder is listed once, so all
// answers come from one version of it.
class folderListing final : public compiler::FileListing {
 public:
  folderListing(std::string root, std::string prefix)
      : root_(std::move(root)), prefix_(std::move(prefix)) {
    std::string_view folder(prefix_.data(), prefix_.size() - 1);  // "/overlays"
    prefixParent_ = folder.substr(0, folder.rfind('/'));
    prefixName_ = folder.substr(folder.rfind('/') + 1);
  }

  bool MayHold(std::string_view path) const override {
    if (!path.starts_with(prefix_) || !isASCII(path) || !isCanonicalFilePath(path)) return true;
    std::string folder(prefix_.data(), prefix_.size() - 1);
    std::lock_guard lock(mu_);
    // The prefix folder itself: missing means nothing below it exists.
    if (lookup(prefixParent_, prefixName_) == kind::missing) return false;
    std::string_view rest = path.substr(prefix_.size());
    // Every folder on the way, up to the one holding the file.
    for (size_t slash = rest.find('/'); slash != std::string_view::npos;
         slash = rest.find('/')) {
      std::string_view name = rest.substr(0, slash);
      switch (lookup(folder, name)) {
        case kind::missing:
          return false;
        case kind::unknown:
          return true;
        case kind::folder:
          break;
      }
      folder += '/';
      folder += name;
      rest.remove_prefix(slash + 1);
    }
    return true;
  }

 private:
  enum class kind { missing, folder, unknown };
  struct nameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  struct listing {
    bool failed = false;  // could not be listed for another reason than being missing
    bool missing = false;
    bool upperCase = false;  // some name has an upper-case letter
    // A file where a folder is wanted leaves nothing to find below it: missing.
    std::unordered_map<std::string, kind, nameHash, std::equal_to<>> names;
    std::unordered_set<std::string> lowerNames;  // every name, in lower case
  };

  // What `name` is in the folder at content path `parent` ("" for the root).
  kind lookup(const std::string& parent, std::string_view name) const {
    auto [it, fresh] = folders_.try_emplace(parent);
    if (fresh) it->second = list(parent);
    const listing& l = it->second;
    if (l.missing) return kind::missing;
    if (l.failed) return kind::unknown;
    if (auto found = l.names.find(name); found != l.names.end()) return found->second;
    // Another entry of that name in another case: there on a file system that ignores case.
    bool lower = std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (lower && !l.upperCase) return kind::missing;
    return l.lowerNames.contains(LowerASCII(name)) ? kind::unknown : kind::missing;
  }

  listing list(const std::string& folder) const {
    listing out;
    std::string dir = joinRoot(root_, folder.empty() ? std::string() : folder.substr(1));
    int err = 0;
    auto opened = openDirectory(nullptr, {}, dir, err);
    auto entries = opened ? readDirSorted(**opened, dir, err) : Fail(opened.error());
    if (!entries) {
      (isNotExist(err) ? out.missing : out.failed) = true;
      return out;
    }
    for (const auto& entry : *entries) {
      std::string lower = LowerASCII(entry.name);
      if (lower != entry.name) out.upperCase = true;
      out.lowerNames.insert(std::move(lower));
      out.names.emplace(entry.name, entry.isLink  ? kind::unknown
                                    : entry.isDir ? kind::folder
                                                  : kind::missing);
    }
    return out;
  }

  std::string root_;
  std::string prefix_;  // canonical, with a trailing slash
  std::string prefixParent_, prefixName_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, listing> folders_;
};

}  // namespace

Result<std::map<std::string, std::string>> LocalFS::ReadTree(Context& ctx,
                                                             std::string_view prefix) {
  std::map<std::string, std::string> out;
  auto st = walkJSONFiles(ctx, root_, prefix, [&](std::string key) { out.emplace(key, key); });
  if (!st) return Fail(st.error());
  return out;
}

std::unique_ptr<compiler::FileListing> LocalFS::ListFiles(Context& ctx, std::string_view prefix) {
  if (ctx.Err()) return nullptr;
  auto rel = cleanContentTreePrefix(prefix);
  if (!rel || rel->empty()) return nullptr;
  return std::make_unique<folderListing>(root_, "/" + *rel + "/");
}

}  // namespace ozt::source
