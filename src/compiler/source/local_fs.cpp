#include "compiler/source/local_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "compiler/paths.h"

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
};

// The names in a directory, in byte order, with whether each is a real directory (a
// symbolic link never counts as one, so links to directories are not followed).
Result<std::vector<DirEntry>> readDirSorted(const std::string& dir, int& err) {
  err = 0;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return Fail(osError("open", dir, err));
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    err = errno;
    ::close(fd);
    return Fail(osError("open", dir, err));
  }
  std::vector<DirEntry> entries;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), false};
    if (e->d_type == DT_DIR) {
      entry.isDir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.isDir = S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(entry));
    errno = 0;
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) {
    err = readErr;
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

  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (isNotExist(err)) return Fail(Errorf("{}: {}", path, compiler::ErrContentNotFound()));
    return Fail(osError("open", full, err));
  }
  // Read straight into the result, sized from fstat; once the bytes fstat reported are in,
  // reading stops, which saves the final empty read for the common small document.
  struct stat st {};
  size_t expected = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<size_t>(st.st_size);
  }
  std::string data;
  size_t used = 0;
  while (true) {
    if (used == data.size()) {
      data.resize(data.empty() ? (expected > 0 ? expected + 1 : 4096) : data.size() * 2);
    }
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(osError("read", full, err));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (expected > 0 && used == expected) break;
  }
  data.resize(used);
  ::close(fd);
  return data;
}

Result<std::map<std::string, std::string>> LocalFS::ReadTree(Context& ctx,
                                                             std::string_view prefix) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto rel = cleanContentTreePrefix(prefix);
  if (!rel) return Fail(rel.error());

  std::map<std::string, std::string> out;
  auto notFound = [&] { return Fail(Errorf("{}: {}", prefix, compiler::ErrContentNotFound())); };

  std::string start = joinRoot(root_, *rel);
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
    if (hasJSONExtension(startKey)) out.emplace(startKey, startKey);
    return out;
  }

  // Depth first, entries of each directory in byte order; an explicit stack keeps deep
  // trees off the call stack.
  struct Pending {
    std::string dir;
    std::string key;
  };
  std::vector<Pending> stack{{start, startKey}};
  while (!stack.empty()) {
    if (auto err = ctx.Err()) return Fail(*err);
    Pending current = std::move(stack.back());
    stack.pop_back();
    int err = 0;
    auto entries = readDirSorted(current.dir, err);
    if (!entries) {
      if (isNotExist(err)) return notFound();
      return Fail(entries.error());
    }
    // Pushed in reverse so the first name is walked first.
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      std::string key = current.key + "/" + it->name;
      if (it->isDir) {
        stack.push_back({current.dir + "/" + it->name, std::move(key)});
      } else if (hasJSONExtension(it->name)) {
        out.emplace(key, key);
      }
    }
  }
  return out;
}

}  // namespace ozt::source
