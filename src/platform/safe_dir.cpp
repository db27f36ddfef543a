#include "platform/safe_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/fs.h"

namespace ozt::fs {

namespace {

// `outer` is `inner` or one of its ancestors (both resolved and clean).
bool holds(const std::string& outer, const std::string& inner) {
  if (outer == inner || outer == "/") return true;
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

// Why the rule keeps `resolved`, or empty.
std::string protectedReason(const std::string& resolved, const ClearRule& rule) {
  if (resolved == "/") return "it is the root directory";
  std::vector<ProtectedDir> dirs;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    dirs.push_back({"home directory", home});
  }
  std::error_code ec;
  if (auto cwd = stdfs::current_path(ec); !ec) dirs.push_back({"working directory", cwd.string()});
  dirs.insert(dirs.end(), rule.protectedDirs.begin(), rule.protectedDirs.end());
  for (const ProtectedDir& dir : dirs) {
    if (dir.path.empty()) continue;
    auto kept = ResolvePath(dir.path);
    if (!kept) continue;
    if (*kept == resolved) return "it is the " + dir.name;
    if (holds(resolved, *kept)) return fmt::format("it holds the {} {}", dir.name, *kept);
  }
  for (const ProtectedDir& tree : rule.protectedTrees) {
    if (tree.path.empty()) continue;
    auto kept = ResolvePath(tree.path);
    if (!kept) continue;
    if (*kept == resolved) return "it is the " + tree.name;
    if (holds(resolved, *kept)) return fmt::format("it holds the {} {}", tree.name, *kept);
    if (holds(*kept, resolved)) return fmt::format("it is inside the {} {}", tree.name, *kept);
  }
  return {};
}

bool isEmptyDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

}  // namespace

Result<std::string> ResolvePath(const std::string& path) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(path.empty() ? "." : path, ec);
  if (ec) return Fail(NewError(fmt::format("resolve {}: {}", path, ec.message())));
  stdfs::path resolved = stdfs::weakly_canonical(abs, ec);
  if (ec) return Fail(NewError(fmt::format("resolve {}: {}", path, ec.message())));
  return withoutTrailingSlash(CleanSlashPath(resolved.string()));
}

Result<std::string> CheckClearable(const std::string& target, const ClearRule& rule) {
  auto resolved = ResolvePath(target);
  if (!resolved) return Fail(resolved.error());
  std::string named = target;
  if (std::string plain = withoutTrailingSlash(CleanSlashPath(target)); plain != *resolved) {
    named += " (" + *resolved + ")";
  }
  auto refuse = [&](const std::string& why) {
    std::string text = fmt::format("refusing to clear {} {}: {}", rule.what, named, why);
    if (!rule.remedy.empty()) text += "; " + rule.remedy;
    return Fail(NewError(text));
  };

  struct stat linkSt {};
  struct stat st {};
  std::string typed = withoutTrailingSlash(target);
  if (::lstat(typed.c_str(), &linkSt) == 0 && S_ISLNK(linkSt.st_mode) && ::stat(typed.c_str(), &st) != 0) {
    return refuse("it is a symbolic link to a missing folder");
  }
  if (std::string why = protectedReason(*resolved, rule); !why.empty()) return refuse(why);
  if (::stat(resolved->c_str(), &st) != 0) {
    if (errno == ENOENT) return *resolved;
    return refuse(std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return refuse("it is not a directory");
  if (isEmptyDir(*resolved)) return *resolved;
  if (rule.recognised && rule.recognised(*resolved)) return *resolved;
  return refuse("it is not empty and was not written by ozt (" + rule.markers + ")");
}

Status EmptyDirectory(const std::string& dir, const std::vector<std::string>& keep) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return Fail(NewError(fmt::format("open {}: {}", dir, std::strerror(errno))));
  }
  std::vector<std::string> names;
  while (const struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::error_code ec;
    stdfs::path entry = stdfs::path(dir) / name;
    // remove_all removes a link itself, never what it points to.
    stdfs::remove_all(entry, ec);
    if (ec) return Fail(NewError(fmt::format("remove {}: {}", entry.string(), ec.message())));
  }
  return {};
}

}  // namespace ozt::fs
