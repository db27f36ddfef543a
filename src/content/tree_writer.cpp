#include "content/tree_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "content/normalise.h"
#include "content/server_path.h"
#include "platform/ascii_text.h"
#include "platform/fs.h"
#include "platform/safe_dir.h"

namespace ozt::content {

namespace stdfs = std::filesystem;

namespace {

Error sysError(std::string_view op, const stdfs::path& path, int err) {
  return Errorf("{} {}: {}", op, path.string(), std::strerror(err));
}

// A new, empty directory beside `target` whose name starts with ".<name>.<tag>-".
Result<stdfs::path> makeSibling(const stdfs::path& target, std::string_view tag) {
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + "." +
                                              std::string(tag) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(sysError("mkdir", tmpl, errno));
  ::chmod(tmpl.c_str(), 0755);
  return stdfs::path(tmpl);
}

bool isGitFolder(std::string_view name) { return EqualFoldASCII(name, ".git"); }

bool pathExists(const stdfs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Puts `staged` in the place of `target`. The old target is first moved into a directory
// beside it, so that it can be put back when the last rename fails, and is removed last. A
// .git folder in the old target (content kept under version control) moves into the new one.
Status swapIn(const stdfs::path& staged, const stdfs::path& target) {
  if (!pathExists(target)) {
    if (::rename(staged.c_str(), target.c_str()) != 0) return Fail(sysError("rename", staged, errno));
    return {};
  }
  stdfs::path git = target / ".git";
  bool movedGit = pathExists(git);
  if (movedGit && ::rename(git.c_str(), (staged / ".git").c_str()) != 0) {
    return Fail(sysError("rename", git, errno));
  }
  auto putGitBack = [&] {
    if (movedGit) ::rename((staged / ".git").c_str(), git.c_str());
  };
  auto aside = makeSibling(target, "old");
  if (!aside) {
    putGitBack();
    return Fail(aside.error());
  }
  stdfs::path old = *aside / "previous";
  if (::rename(target.c_str(), old.c_str()) != 0) {
    int e = errno;
    (void)fs::RemoveAll(*aside);
    putGitBack();
    return Fail(sysError("rename", target, e));
  }
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    int e = errno;
    // The previous tree goes back; if even that fails it stays where it is, never removed.
    if (::rename(old.c_str(), target.c_str()) != 0) {
      if (movedGit) ::rename((staged / ".git").c_str(), (old / ".git").c_str());
      return Fail(Errorf("{}; the previous content is kept in {}", sysError("rename", staged, e),
                         old.string()));
    }
    (void)fs::RemoveAll(*aside);
    putGitBack();
    return Fail(sysError("rename", staged, e));
  }
  return fs::RemoveAll(*aside);
}

}  // namespace

Result<size_t> WriteTree(Context& ctx, PullSource& source, const std::string& ref,
                         std::vector<std::string> paths, const stdfs::path& targetIn,
                         const TreeWriteOptions& options) {
  const std::string& prefix = options.errorPrefix;
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> relatives;
  relatives.reserve(paths.size());
  for (const auto& path : paths) {
    auto relative = CheckServerPath(path);
    if (!relative) return Fail(Errorf("{}: {}", prefix, relative.error()));
    // The target's own .git folder is kept; no pulled file may land in it.
    if (isGitFolder(relative->substr(0, relative->find('/')))) {
      return Fail(Errorf("{}: refusing path {}: inside .git", prefix, Quote(path)));
    }
    relatives.push_back(std::move(*relative));
  }

  // A target named "." or ".." would replace the working directory or its parent.
  if (auto last = targetIn.lexically_normal().filename(); last == "." || last == ".." ||
      targetIn.filename() == "." || targetIn.filename() == "..") {
    return Fail(Errorf("{}: clear target {}: {}", prefix, targetIn.string(),
                       NewError("refusing to replace the current or parent directory")));
  }
  std::error_code ec;
  stdfs::path target = stdfs::absolute(targetIn, ec).lexically_normal();
  if (ec) return Fail(Errorf("{}: clear target {}: {}", prefix, targetIn.string(), ec.message()));
  if (!target.has_filename()) target = target.parent_path();
  if (target == target.root_path()) {
    return Fail(Errorf("{}: clear target {}: refusing to replace the root directory", prefix,
                       targetIn.string()));
  }

  if (paths.empty()) {
    if (pathExists(target / ".git")) {
      if (auto st = fs::EmptyDirectory(target.string(), {".git"}); !st) {
        return Fail(Errorf("{}: clear target {}: {}", prefix, targetIn.string(), st.error()));
      }
      return size_t{0};
    }
    if (auto st = fs::RemoveAll(target); !st) {
      return Fail(Errorf("{}: clear target {}: {}", prefix, targetIn.string(), st.error()));
    }
    return size_t{0};
  }

  if (auto st = fs::MkdirAll(target.parent_path()); !st) {
    return Fail(Errorf("{}: mkdir for {}: {}", prefix, paths.front(), st.error()));
  }
  auto staging = makeSibling(target, "pull");
  if (!staging) return Fail(Errorf("{}: mkdir for {}: {}", prefix, paths.front(), staging.error()));
  // Removes the staging directory on every failure; the previous target stays as it was.
  struct Cleanup {
    stdfs::path dir;
    ~Cleanup() {
      if (!dir.empty()) (void)fs::RemoveAll(dir);
    }
  } cleanup{*staging};

  size_t i = 0;
  bool refused = false;  // the failure came from here, already worded
  auto written = source.readFiles(ctx, ref, paths, [&](const std::string& path, Result<std::string> bytes) -> Status {
    refused = true;
    if (!bytes) return Fail(Errorf("{}: read {}: {}", prefix, path, bytes.error()));
    std::string normalised = NormaliseContentFile(*bytes);
    stdfs::path place = *staging / relatives[i];
    if (auto st = fs::MkdirAll(place.parent_path()); !st) {
      return Fail(Errorf("{}: mkdir for {}: {}", prefix, path, st.error()));
    }
    if (auto st = fs::WriteFile(place, normalised); !st) {
      return Fail(Errorf("{}: write {}: {}", prefix, path, st.error()));
    }
    ++i;
    refused = false;
    if (options.progress) options.progress(i, paths.size());
    return {};
  });
  if (!written) {
    if (refused || i >= paths.size()) return Fail(written.error());
    // A stop between files (cancellation) names the file it did not read.
    return Fail(Errorf("{}: read {}: {}", prefix, paths[i], written.error()));
  }

  if (auto st = swapIn(*staging, target); !st) {
    return Fail(Errorf("{}: clear target {}: {}", prefix, targetIn.string(), st.error()));
  }
  cleanup.dir.clear();
  return paths.size();
}

}  // namespace ozt::content
