/*
 * Hashes stored files below a content root and keeps the results in two maps: one by key for the
 * running build, one by absolute path filled from a text file of earlier digests. Digest asks the
 * first map, loads the second on its first need, then opens the file and reads it through only
 * when its stat data differs from the remembered entry. Save writes the cache file from the
 * running build's map alone, so it belongs after the last Digest call. One mutex guards both maps
 * and is held while a file is hashed, so concurrent calls wait for each other.
 */
#include "dam/source_digests.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "dam/blob_key.h"
#include "platform/fs.h"
#include "platform/open_beneath.h"
#include "storage/digest.h"

namespace ozt::dam {

namespace {

// Compared as a whole line on loading. A change to the line layout needs a new header, or old
// files would be parsed by the new rules.
constexpr std::string_view kCacheHeader = "ozt source digests 1";
// A file modified this recently may change again within the same time stamp.
constexpr int64_t kSettleSeconds = 2;

// Tests for equality, not for a newer time, so a file restored with an older time stamp counts as
// changed too.
bool sameFile(const struct stat& st, int64_t size, int64_t sec, int64_t nsec, uint64_t dev, uint64_t ino) {
  return st.st_size == size && st.st_mtim.tv_sec == sec && st.st_mtim.tv_nsec == nsec &&
         static_cast<uint64_t>(st.st_dev) == dev && static_cast<uint64_t>(st.st_ino) == ino;
}

template <typename T>
bool parseNumber(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character that doesn't fit, so "12x" yields 12 with p before the
  // x; the end check rejects it.
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

std::string RecordedSHA256(std::string_view recorded) {
  while (!recorded.empty() && std::isspace(static_cast<unsigned char>(recorded.front()))) recorded.remove_prefix(1);
  while (!recorded.empty() && std::isspace(static_cast<unsigned char>(recorded.back()))) recorded.remove_suffix(1);
  std::string out(recorded);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Runs after the lowering, so "SHA256:AB" gives "ab".
  if (out.starts_with("sha256:")) out.erase(0, 7);
  return out;
}

SourceDigests::SourceDigests(std::string contentRoot, std::string cacheFile)
    : root_(std::move(contentRoot)), cacheFile_(std::move(cacheFile)) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(root_, ec);
  // Remembered paths must not depend on the working directory. If it can't be resolved, the root
  // stays as given.
  if (!ec) root_ = fs::CleanSlashPath(abs.string());
}

std::string SourceDigests::pathOf(std::string_view key) const {
  return root_ + "/" + fs::CleanSlashPath(key);
}

// The cache file: a header line, then one line per file: SHA-256, size, modification time
// (seconds and nanoseconds), device, inode and the absolute path, separated by spaces (the
// path last, so it may hold spaces). Anything unreadable is ignored: the file is only a
// shortcut, and a bad line means hashing once more.
void SourceDigests::loadLocked() {
  if (loaded_) return;
  // Set before reading, so a missing cache file is tried once and not again for each digest.
  loaded_ = true;
  if (cacheFile_.empty()) return;
  auto text = fs::ReadRegularFile(cacheFile_);
  if (!text) return;
  std::string_view rest = *text;
  bool first = true;
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (first) {
      if (line != kCacheHeader) return;
      first = false;
      continue;
    }
    std::string_view fields[6];
    bool ok = true;
    for (auto& field : fields) {
      size_t sp = line.find(' ');
      if (sp == std::string_view::npos) {
        ok = false;
        break;
      }
      // After six fields, what is left in line is the path with any spaces of its own.
      field = line.substr(0, sp);
      line.remove_prefix(sp + 1);
    }
    entry e;
    if (!ok || fields[0].size() != 64 || line.empty() || !parseNumber(fields[1], e.size) ||
        !parseNumber(fields[2], e.mtimeSec) || !parseNumber(fields[3], e.mtimeNsec) ||
        !parseNumber(fields[4], e.device) || !parseNumber(fields[5], e.inode)) {
      continue;
    }
    e.sha256 = std::string(fields[0]);
    remembered_[std::string(line)] = std::move(e);
  }
}

Result<std::string> SourceDigests::Digest(std::string_view key) {
  if (auto allowed = CheckStoredFileKey(key); !allowed) return Fail(allowed.error());
  std::lock_guard lock(mu_);
  // The first digest holds for the whole build, even if the file is replaced meanwhile, so keys
  // made from it agree with each other.
  if (auto it = current_.find(std::string(key)); it != current_.end()) return it->second.sha256;
  loadLocked();
  fs::BeneathFailure failure{};
  auto opened = fs::OpenRegularBeneath(root_, key, &failure);
  if (!opened) {
    if (failure == fs::BeneathFailure::Missing) {
      return Fail(Errorf("stored file {} is missing from the content root {}", key, root_));
    }
    return Fail(Errorf("stored file {}", opened.error()));
  }
  const struct stat& st = opened->st;
  entry e;
  // This state was taken before the first read. A write during hashing that moves the time stamp
  // therefore makes the next build's comparison fail and the file is hashed again.
  e.size = st.st_size;
  e.mtimeSec = st.st_mtim.tv_sec;
  e.mtimeNsec = st.st_mtim.tv_nsec;
  e.device = static_cast<uint64_t>(st.st_dev);
  e.inode = static_cast<uint64_t>(st.st_ino);
  std::string path = pathOf(key);
  if (auto it = remembered_.find(path);
      it != remembered_.end() && sameFile(st, it->second.size, it->second.mtimeSec, it->second.mtimeNsec,
                                          it->second.device, it->second.inode)) {
    e.sha256 = it->second.sha256;
  } else {
    storage::Sha256 hash;
    char buffer[1 << 16];
    while (true) {
      ssize_t n = ::read(opened->fd.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("stored file {}: read: {}", key, std::strerror(errno)));
      }
      if (n == 0) break;
      hash.Update(std::string_view(buffer, static_cast<size_t>(n)));
    }
    auto digest = hash.Final();
    e.sha256 = storage::HexEncode(digest.data(), digest.size());
  }
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // With whole seconds, a file changed at 100 is fresh at 101 and no longer at 102. A time stamp
  // in the future gives a negative difference and counts as fresh.
  e.fresh = now - e.mtimeSec < kSettleSeconds;
  std::string sha = e.sha256;
  current_[std::string(key)] = std::move(e);
  return sha;
}

std::optional<std::string> SourceDigests::Known(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = current_.find(std::string(key));
  if (it == current_.end()) return std::nullopt;
  return it->second.sha256;
}

Status SourceDigests::Save() {
  std::lock_guard lock(mu_);
  if (cacheFile_.empty() || current_.empty()) return {};
  // Only the files this build used: the cache never outgrows the site.
  std::map<std::string, const entry*> byPath;
  for (const auto& [key, e] : current_) {
    // Keys that clean to the same path share one line. The map's path order makes the text
    // repeatable, which the comparison with the old file relies on.
    if (!e.fresh) byPath[pathOf(key)] = &e;
  }
  std::string text = std::string(kCacheHeader) + "\n";
  for (const auto& [path, e] : byPath) {
    // A line break in the path would split the record, so such a file is hashed anew in each
    // build.
    if (path.find('\n') != std::string::npos) continue;
    text += fmt::format("{} {} {} {} {} {} {}\n", e->sha256, e->size, e->mtimeSec, e->mtimeNsec, e->device,
                        e->inode, path);
  }
  // A warm build leaves the cache file as it was.
  if (auto old = fs::ReadRegularFile(cacheFile_); old && *old == text) return {};
  return fs::WriteFileAtomic(cacheFile_, text);
}

}  // namespace ozt::dam
